/*
 * Turns status replies from two video task paths into a status, a result link, an error text or a
 * last frame, and turns a finished task into a stored artifact. A reply first passes through
 * ValidateVideoTaskState, and the status and link readers then work on the innermost object it
 * returns. QueryHandwrittenVideoTask ties the parts together: it queries once, and for a finished
 * task hands the link to the downloader along with a callback that queries again for a fresh one.
 * The resolvers offer the same reading as callables that own their inputs, so they can run after
 * the caller's values are gone.
 */
#include "providers/generation/replies/video_replies.h"

#include <array>
#include <boost/json.hpp>
#include <utility>

#include "base/kernel/text.h"
#include "providers/failure/errors.h"
#include "providers/generation/managed.h"
#include "providers/generation/media.h"
#include "providers/generation/registry.h"
#include "providers/generation/runtime.h"
#include "providers/generation/transport/http.h"
#include "providers/protocol/url_escape.h"
#include "system/channelurl/join.h"
#include "system/outbound/target_policy.h"

namespace zolvex::generation {
namespace {

namespace json = boost::json;

constexpr char kTaskMismatch[] = "上游返回的任务 ID 与原视频任务不一致";
constexpr char kTaskNotSucceeded[] = "原视频任务未成功，无法取回结果";

// A missing key and a value that is not a string both read as empty, so {"code": 400} looks to
// callers as if it had no code. Callers can therefore test for emptiness alone.
std::string TextOf(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return {};
  return std::string(v->get_string());
}

// Gives the first non-blank link under the two last-frame spellings. A blank "last_frame_url" does
// not hide a filled "lastFrameUrl".
std::string FirstFrameKey(const json::object& o) {
  for (std::string_view key : {"last_frame_url", "lastFrameUrl"}) {
    std::string v = Trim(TextOf(o, key));
    if (!v.empty()) return v;
  }
  return {};
}

// (status, link) of one query by the protocol's own reading.
struct QueriedTask {
  std::string status;
  std::string url;
  // The validated object itself, kept so that a failed task's error text can be read without
  // another request.
  json::object task;
};

zolvex::Result<QueriedTask> QueryTaskOnce(const Context& ctx, std::string_view path,
                                          std::string_view id, const Config& config,
                                          bool ark_plan) {
  ZX_ASSIGN_OR_RETURN(json::value reply,
                      GetJSON(WithRequestKind(ctx, "poll"), path, config, JSONTarget::kAny));
  // The id check comes before any field is read, so the status or link of another task never gets
  // into the result.
  ZX_ASSIGN_OR_RETURN(json::object task, ValidateVideoTaskState(id, reply));
  QueriedTask q;
  if (ark_plan) {
    // This branch lower-cases and trims the status itself, and takes the link only from
    // content.video_url. The other branch gets its lower-casing from SeedancePollStatusAndURL,
    // which does not trim, hence the extra Trim there.
    q.status = ToLowerAscii(Trim(TextOf(task, "status")));
    if (const json::value* c = task.if_contains("content"); c != nullptr && c->is_object()) {
      q.url = TextOf(c->get_object(), "video_url");
    }
  } else {
    std::tie(q.status, q.url) = SeedancePollStatusAndURL(task);
    q.status = Trim(q.status);
    // The wider search runs only when the usual keys gave nothing, so a link from "video_url" or
    // metadata.url wins over one in a nested result object.
    if (q.url.empty()) q.url = NewAPIVideoResultURL(task);
  }
  // The move has to stay last, since the status and link above are read out of this object.
  q.task = std::move(task);
  return q;
}

HandwrittenVideoQuery QueryOutcome(std::string status, std::optional<Error> err) {
  HandwrittenVideoQuery q;
  q.status = std::move(status);
  q.err = std::move(err);
  return q;
}

}  // namespace

Error VideoDownloadFailure(std::string prefix, const Error& cause) {
  // The cause goes in twice: as text after the prefix for the reader, and as a pointer so that
  // code can still find the original error in the chain.
  return Error::WithDetail(VideoDownloadFailureDetail{}, prefix + "：" + cause.Text(),
                           Error::TextMode::kMessage, &cause);
}

zolvex::Result<std::string> VideoTaskPathSegment(std::string_view task_id) {
  // The dot names are tested on the trimmed id before escaping, because percent-escaping leaves
  // dots as they are and would not neutralise them.
  std::string id = Trim(task_id);
  if (id.empty() || id == "." || id == "..") return Fail("视频接口没有返回任务 ID");
  return protocol::PathSegmentEscape(id);
}

std::pair<std::string, std::string> SeedancePollStatusAndURL(const json::object& task) {
  std::string status = ToLowerAscii(TextOf(task, "status"));
  std::string url = TextOf(task, "video_url");
  if (const json::value* m = task.if_contains("metadata"); m != nullptr && m->is_object()) {
    const json::object& meta = m->get_object();
    std::string generation = ToLowerAscii(TextOf(meta, "generation_status"));
    // The metadata status replaces the outer one whenever it is present. With status "processing"
    // and metadata.generation_status "Succeeded" the result is "succeeded". The link works the
    // other way round: metadata.url only fills in for an empty "video_url".
    if (!generation.empty()) status = std::move(generation);
    if (url.empty()) url = TextOf(meta, "url");
  }
  return {std::move(status), std::move(url)};
}

std::string SeedanceErrorMessage(const json::object& task) {
  // "error_code" is consulted only when "error" is not an object. An error object with a string
  // code is serialized again with just its code and message, so the code survives in the text;
  // without one, the bare message is returned.
  if (const json::value* e = task.if_contains("error"); e != nullptr && e->is_object()) {
    const json::object& err = e->get_object();
    std::string code = TextOf(err, "code");
    if (!code.empty()) {
      return json::serialize(json::object{
          {"error", json::object{{"code", code}, {"message", TextOf(err, "message")}}}});
    }
    return TextOf(err, "message");
  }
  return TextOf(task, "error_code");
}

std::string SeedanceLastFrameURL(const json::object& task) {
  std::string url = FirstFrameKey(task);
  if (!url.empty()) return url;
  // The order of the containers decides which link wins when several carry one. The search goes
  // one level down, or into the objects of a list, and no deeper:
  // {"content":[{"last_frame_url":"u"}]} gives "u", while the same list inside "data" gives
  // nothing.
  for (std::string_view key : {"metadata", "content", "data", "output", "result", "task"}) {
    const json::value* c = task.if_contains(key);
    if (c == nullptr) continue;
    if (const json::object* o = c->if_object()) {
      url = FirstFrameKey(*o);
      if (!url.empty()) return url;
    } else if (const json::array* a = c->if_array()) {
      for (const json::value& item : *a) {
        if (const json::object* o = item.if_object()) {
          url = FirstFrameKey(*o);
          if (!url.empty()) return url;
        }
      }
    }
  }
  return {};
}

zolvex::Result<std::string> AcceptedVideoTaskID(
    const Context& ctx, zolvex::Result<json::value> reply,
    const std::function<zolvex::Result<std::string>(const json::value&)>& read_id) {
  // The two failures differ. When the call itself failed, the context and error go along to word
  // the uncertainty; when a reply arrived but its id cannot be read, the submission is reported as
  // unknown, because the provider may already hold a job. Neither case gives the caller an id to
  // poll.
  if (!reply) return Fail(failure::UncertainVideoSubmission(ctx, reply.error()));
  auto id = read_id(*reply);
  if (!id) return Fail(failure::NewSubmissionUnknownError(id.error()));
  return id;
}

void AttachOptionalProviderLastFrame(const Context& ctx, json::object& artifact,
                                     std::string_view url, bool allow_any_target,
                                     const Config& config) {
  const std::string address = Trim(url);
  if (address.empty()) return;
  Context fetch = WithRequestKind(ctx, "download");
  // The restriction is carried by the context, so it has to be applied before either fetch below
  // uses it.
  if (!allow_any_target) fetch = outbound::WithPublicHTTPS(fetch);
  // Without a base address in the configuration there is no provider to relate the link to, so the
  // plain external fetch is used; otherwise the configuration goes along with the request.
  auto reply = Trim(config.base_url).empty() ? GetExternalBinary(fetch, address)
                                             : GetProviderExternalBinary(fetch, address, config);
  // The frame is optional: a failed or empty fetch returns without an error, and the artifact is
  // written only after this point.
  if (!reply || reply->body.empty()) return;
  std::string type = NormalizedMediaMIMEType(reply->content_type, reply->body);
  artifact["lastFrame"] = json::object{{"dataUrl", DataURL(type, reply->body)}, {"mimeType", type}};
}

zolvex::Result<json::object> ValidateVideoTaskState(std::string_view expected_id,
                                                    const json::value& reply) {
  const std::string expected = Trim(expected_id);
  const json::object* level = reply.if_object();
  if (level == nullptr) return Fail(kTaskMismatch);
  // Walks down through nested "data" objects, checking the ids at each level before going deeper.
  // {"id":"t1","data":{"task_id":"t1","status":"done"}} returns the inner object for "t1", and a
  // different id at either level rejects the whole reply. Fields beside "data" are not carried
  // over into the result.
  while (true) {
    for (std::string_view key : {"id", "task_id", "taskId"}) {
      const json::value* v = level->if_contains(key);
      if (v == nullptr || v->is_null()) continue;
      // Null and blank ids count as unnamed and pass, but a number or object under an id key
      // cannot be compared with the expected text and is treated as a mismatch.
      if (!v->is_string()) return Fail(kTaskMismatch);
      std::string id = Trim(v->get_string());
      if (!id.empty() && id != expected) return Fail(kTaskMismatch);
    }
    const json::value* data = level->if_contains("data");
    // The loop ends at the first level whose "data" is missing or not an object, for example a
    // list. The level is copied out, so the result does not depend on the reply's lifetime.
    if (data == nullptr || !data->is_object()) return *level;
    level = &data->get_object();
  }
}

bool VideoTaskSucceeded(std::string_view status) {
  const std::string s = ToLowerAscii(Trim(status));
  return s == "done" || s == "success" || s == "completed" || s == "succeeded";
}

std::string NewAPIVideoResultURL(const json::object& reply) {
  return NestedNewAPIVideoResultURL(reply, false, 0);
}

std::string NestedNewAPIVideoResultURL(const json::object& object, bool nested, int depth) {
  // Depth 0 and 1 may descend, so objects at depths 0, 1 and 2 are read. In
  // {"data":{"result":{"url":"u"}}} the link sits at depth 2 and is found; one more container
  // around it would put it out of reach.
  if (depth < 2) {
    for (std::string_view key : {"data", "result", "video"}) {
      const json::value* v = object.if_contains(key);
      if (v == nullptr || !v->is_object()) continue;
      std::string found = NestedNewAPIVideoResultURL(v->get_object(), true, depth + 1);
      if (!found.empty()) return found;
    }
  }
  std::vector<std::string_view> keys = {"video_url", "videoUrl", "url"};
  // The "result_url" spellings count only inside a container, so at the top level of a reply they
  // are ignored.
  if (nested) keys.insert(keys.end(), {"result_url", "resultUrl"});
  for (std::string_view key : keys) {
    std::string v = Trim(TextOf(object, key));
    // A link that is not public does not end the search; the next key, and then the enclosing
    // level, still get their turn.
    if (!v.empty() && IsPublicMediaURL(v)) return v;
  }
  return {};
}

std::string VideoContentURL(const Config& config, std::string_view segment) {
  return channelurl::Join(config.base_url, "/videos/" + std::string(segment) + "/content", "/v1");
}

VideoStatusAndURL NewAPIVideoURLResolver(std::string task_id, const Config& config) {
  std::string content;
  // The content address is built now, so the returned function holds just this string and no
  // reference to the configuration. If the id gives no valid segment the string stays empty, and a
  // finished task without a link then yields an empty link.
  if (auto segment = VideoTaskPathSegment(task_id)) content = VideoContentURL(config, *segment);
  return [content = std::move(content)](const json::object& task) {
    auto [status, url] = SeedancePollStatusAndURL(task);
    if (url.empty()) url = NewAPIVideoResultURL(task);
    // The content endpoint stands in only after success, so a running task keeps an empty link.
    if (url.empty() && VideoTaskSucceeded(status)) url = content;
    return std::pair{std::move(status), std::move(url)};
  };
}

VideoURLResolver VideoTaskURLResolver(std::string path, std::string task_id, Config config,
                                      VideoStatusAndURL read) {
  // Everything is captured by value, so the resolver can be stored and called repeatedly; each
  // call sends a new poll and can pick up a changed link.
  return [path = std::move(path), task_id = std::move(task_id), config = std::move(config),
          read = std::move(read)](const Context& ctx) -> zolvex::Result<std::string> {
    ZX_ASSIGN_OR_RETURN(json::value reply,
                        GetJSON(WithRequestKind(ctx, "poll"), path, config, JSONTarget::kAny));
    ZX_ASSIGN_OR_RETURN(json::object task, ValidateVideoTaskState(task_id, reply));
    auto [status, url] = read(task);
    return VideoResultURL(status, url);
  };
}

HandwrittenVideoQuery QueryHandwrittenVideoTask(const Context& ctx, std::string_view task_id,
                                                const Input& input) {
  const Config& config = input.config;
  const std::string id = Trim(task_id);
  if (id.empty()) return QueryOutcome("", Error::New("该任务没有可恢复的上游任务 ID"));
  const bool ark_plan = IsArkPlanVideoConfig(config);
  const std::string interface_type = Trim(config.interface_type);
  // Two kinds of configuration get through: one with no interface type, and an Ark plan whose type
  // is not an official declarative one. The rest stop here, before a request leaves, because the
  // two paths below would not fit their protocol.
  if (!interface_type.empty() &&
      (OfficialDeclarativeVideoInterface(interface_type).second || !ark_plan)) {
    return QueryOutcome("", Error::New("该任务的请求协议不支持安全查询上游状态"));
  }
  auto segment = VideoTaskPathSegment(id);
  if (!segment) return QueryOutcome("", segment.error());
  const std::string path = (ark_plan ? "/contents/generations/tasks/" : "/videos/") + *segment;

  // One query: the source of a finished task, none for a running one.
  struct Look {
    std::string status;
    std::optional<videoResultSource> source;
  };
  // The lambda copies what it needs, since the refresh callback below keeps its own copy and calls
  // it again during the download.
  auto look = [path, id, config, ark_plan](const Context& c,
                                           std::string* status) -> zolvex::Result<Look> {
    ZX_ASSIGN_OR_RETURN(QueriedTask q, QueryTaskOnce(c, path, id, config, ark_plan));
    *status = q.status;
    Look out{.status = q.status, .source = std::nullopt};
    if (VideoTaskEndedInFailure(q.status)) {
      std::string message = Trim(SeedanceErrorMessage(q.task));
      return Fail(message.empty() ? kTaskNotSucceeded : message);
    }
    if (!VideoTaskSucceeded(q.status)) return out;
    if (q.url.empty() && !ark_plan) {
      q.url = channelurl::Join(config.base_url, path + "/content", "/v1");
    }
    ZX_ASSIGN_OR_RETURN(std::string link, VideoResultURL(q.status, q.url));
    out.source = VideoURLSource(std::move(link), config);
    return out;
  };

  std::string status;
  auto seen = look(ctx, &status);
  if (!seen) return QueryOutcome(status, seen.error());
  // No source and no error means the task is still running, so the status goes back alone and
  // nothing is downloaded.
  if (!seen->source) return QueryOutcome(status, std::nullopt);

  VideoPollPolicy policy = DefaultVideoPollPolicy();
  policy.sleep = SleepContext;
  policy.notify = NotifyPollEvent;
  policy = VideoPollPolicyForConfig(ctx, config, std::move(policy));
  // Asks for the same task again and returns its new source. If the task no longer reads as
  // finished, VideoResultURL is called with an empty link to get the error that fits the status,
  // and the fixed text covers the case where it reports none.
  VideoResultRefresh refresh = [look](const Context& c) -> zolvex::Result<videoResultSource> {
    std::string again_status;
    ZX_ASSIGN_OR_RETURN(Look again, look(c, &again_status));
    if (again.source) return *again.source;
    auto pending = VideoResultURL(again.status, "");
    if (!pending) return Fail(pending.error());
    return Fail(kTaskNotSucceeded);
  };
  auto artifact =
      DownloadVideoArtifactMap(ctx, id, refresh, "video", config, policy, *seen->source);
  if (!artifact) {
    // These two error types go back unwrapped, so callers can match them directly and their text
    // gets no second prefix. Other errors are wrapped with the id of the original task.
    if (artifact.error().As<failure::VideoPersistError>() ||
        artifact.error().As<failure::VideoDownloadError>()) {
      return QueryOutcome(status, artifact.error());
    }
    return QueryOutcome(
        status, VideoDownloadFailure("视频结果下载失败（原任务 " + id + "）", artifact.error()));
  }
  HandwrittenVideoQuery done = QueryOutcome(status, std::nullopt);
  done.result = JsonMap(json::object{{"mode", "video"}, {"video", std::move(*artifact)}});
  return done;
}

}  // namespace zolvex::generation
