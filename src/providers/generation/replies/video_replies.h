// Reading the status replies of the built-in video protocols ("/videos"
// and the Ark task path): the task id check and the innermost task object,
// success words, the result link under its many keys, the provider's error
// text and last frame, the re-query of a task for a fresh link, and the
// one-shot status query recovery uses on a task it knows by id.
//
// Everything runs on the calling task and keeps no state between calls.
#pragma once

#include <boost/json/fwd.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "providers/generation/delivery/video_result.h"
#include "providers/generation/json_map.h"
#include "providers/generation/types.h"

namespace zolvex::generation {

// "<prefix>：<cause text>", the cause reachable in the chain.
struct VideoDownloadFailureDetail {};
Error VideoDownloadFailure(std::string prefix, const Error& cause);

// The provider task id as one path segment. A blank id or "." / ".." (which
// would name another path) is "视频接口没有返回任务 ID".
zolvex::Result<std::string> VideoTaskPathSegment(std::string_view task_id);

// (status lower-cased, preferring metadata.generation_status; link from
// "video_url" or metadata.url).
std::pair<std::string, std::string> SeedancePollStatusAndURL(const boost::json::object& task);
// The provider's own failure text: {"error":{"code":..,"message":..}} for a
// coded error, else its message, else "error_code"; "" when none.
std::string SeedanceErrorMessage(const boost::json::object& task);
// "last_frame_url" / "lastFrameUrl" at the top or in one of the usual
// containers (objects, or lists of objects); "" when none.
std::string SeedanceLastFrameURL(const boost::json::object& task);
// The provider task id of a submission's reply. A failed submission that
// may have reached the provider, and an id that cannot be read, end in
// "提交结果尚未确认：…".
zolvex::Result<std::string> AcceptedVideoTaskID(
    const Context& ctx, zolvex::Result<boost::json::value> reply,
    const std::function<zolvex::Result<std::string>(const boost::json::value&)>& read_id);

// Fetches the last frame and adds "lastFrame" {"dataUrl", "mimeType"} to
// the artifact; every failure leaves the artifact as it was. Without
// allow_any_target only public HTTPS links are fetched.
void AttachOptionalProviderLastFrame(const Context& ctx, boost::json::object& artifact,
                                     std::string_view url, bool allow_any_target,
                                     const Config& config);

// The innermost task object of a reply whose every level names the expected
// task (or no task): "上游返回的任务 ID 与原视频任务不一致" otherwise.
zolvex::Result<boost::json::object> ValidateVideoTaskState(std::string_view expected_id,
                                                           const boost::json::value& reply);
// "done", "success", "completed" or "succeeded", any case, blanks around.
bool VideoTaskSucceeded(std::string_view status);
// The first public result link of a reply, nested objects ("data",
// "result", "video", two levels at most) before the level's own keys.
std::string NewAPIVideoResultURL(const boost::json::object& reply);
std::string NestedNewAPIVideoResultURL(const boost::json::object& object, bool nested, int depth);

// (status, link) of a task object.
using VideoStatusAndURL =
    std::function<std::pair<std::string, std::string>(const boost::json::object& task)>;
// The reading of a "/videos" task: its link, else the content endpoint of
// a task that succeeded.
VideoStatusAndURL NewAPIVideoURLResolver(std::string task_id, const Config& config);
// Queries `path` once (as a poll) and gives the link the task's status
// allows.
VideoURLResolver VideoTaskURLResolver(std::string path, std::string task_id, Config config,
                                      VideoStatusAndURL read);

// The task's content endpoint: base joined with "/videos/<id>/content".
std::string VideoContentURL(const Config& config, std::string_view segment);

// One look at a built-in video task known by its provider id: the stored
// result of a finished task, nothing for a running one, the provider's
// failure otherwise; the status seen comes back with every outcome.
struct HandwrittenVideoQuery {
  std::optional<JsonMap> result;
  std::string status;
  std::optional<Error> err;
};
HandwrittenVideoQuery QueryHandwrittenVideoTask(const Context& ctx, std::string_view task_id,
                                                const Input& input);

}  // namespace zolvex::generation
