// Resumable downloads of large remote files (generated videos and other
// provider results) into a partial file with a small JSON sidecar that
// remembers the source, its entity tag and its size, so that a later attempt
// (in the same call or a later one) continues with a range request instead
// of starting over.
//
// DownloadResumableToFile retries with doubling waits (1 s, 2 s, 4 s...),
// guards against stalls before the response and during the body, enforces a
// size limit, reports progress with a transfer rate and serialises
// concurrent downloads into the same partial file. Requests go through the
// outbound client (every redirect checked by the target policy); after a
// redirect to another origin the caller's headers and credentials stay
// behind. A resumed 206 answer counts only when its entity tag and range
// start match, and a body counts as complete only when its bytes match the
// announced length. A download made with `media_only` refuses an answer
// that declares a web page or text, before anything is written.
//
// Files: the partial file at PartialPath, the sidecar PartialPath + ".json"
// (0600), and the finished file PartialPath + ".complete-" + "<pid>-<start>-"
// of this process (as its run folders are named) + 6 hex digits, which the
// caller then owns and removes once it has saved it.
//
// Calls for different partial paths run in parallel; calls for the same path
// run one after another. The progress callback runs on the downloading
// thread. All waits and timers read the given Clock.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/kernel/clock.h"
#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "system/outbound/client.h"
#include "system/outbound/http.h"

namespace zolvex::outbound {

inline const Error kErrRemoteRestartRequired = Error::New("远程资源需要重新完整下载");
inline const Error kErrRemoteTooLarge = Error::New("远程资源超过大小上限");
// A media download answered with a web page or text (a sign-in or error
// page in the file's place); the text goes on with the declared type.
inline const Error kErrRemoteNotMedia = Error::New("远程资源不是媒体文件");

struct ResumableProgress {
  int64_t downloaded_bytes = 0;
  int64_t total_bytes = -1;  // -1 when unknown
  int64_t bytes_per_second = 0;
  int attempt = 1;
  std::string state;  // "downloading" or "retrying"
};

// Sends a request in place of the built-in client.
using OpenResponseFunc =
    std::function<Status(const Context& ctx, const HttpRequest& request, ResponseSink& sink)>;

struct ResumableOptions {
  std::string partial_path;  // required
  outbound::Headers headers;
  // Exclusive: a file must stay strictly below it (see ExclusiveByteLimit).
  int64_t max_bytes = 0;
  Duration header_timeout{};  // 30 s when <= 0
  Duration idle_timeout{};    // 45 s when <= 0
  int attempts = 0;           // 4 when <= 0; waits double without a cap
  // A 200 or 206 whose declared type is a web page or text
  // (IsTextualContentType) ends the call with kErrRemoteNotMedia, without
  // another attempt; the partial file and its sidecar are removed, since
  // the host no longer serves the file there.
  bool media_only = false;
  // A failed call removes the partial file when it holds no byte, with its
  // sidecar: there is nothing in it to resume, and it would only wait for
  // the day-old sweep. Off for a caller that holds the name itself (an
  // exclusively created temporary partial).
  bool drop_empty_partial = false;
  // The caller flushes the finished file to disk before it keeps it (a
  // store does): the partial file's disk writes are then started every few
  // MiB as the body arrives, so that flush overlaps the transfer instead of
  // following it. Off for a file that is read and copied elsewhere, whose
  // transfer would only wait for the disk sooner.
  bool flushed_by_caller = false;
  OpenResponseFunc open_response;
  std::function<void(const ResumableProgress&)> on_progress;
  // RealClock() and Network::Default() when null.
  const Clock* clock = nullptr;
  const Network* network = nullptr;
};

struct ResumableFileResult {
  std::string path;
  int64_t size = 0;
  std::string mime_type;
  std::string file_name;  // may be empty
};

Result<ResumableFileResult> DownloadResumableToFile(const Context& ctx, std::string_view url,
                                                    const ResumableOptions& options);

// The MaxBytes for an inclusive limit: 0 for a limit <= 0, the largest value
// unchanged, any other limit plus one.
int64_t ExclusiveByteLimit(int64_t inclusive);

// A web page, text, JSON or XML type (parameters and case ignored); never
// an image, audio or video type, so "image/svg+xml" is not one.
bool IsTextualContentType(std::string_view type);

// A lost connection: end of stream where more was due, or a reset, aborted
// or broken connection.
bool IsConnectionDrop(const Error& error);

// Removes download leftovers in `dir` older than `age`: ".zolvex-remux-" and
// ".zolvex-probe-" folders, and partial, sidecar, finished and content
// files; and, whatever its age, a finished file whose run no longer runs
// (it died before saving the copy, which nothing else reads). Each file is
// removed under its download's lock, so a running download is never
// touched. Errors are ignored.
void SweepResumableArtifacts(const std::filesystem::path& dir, Duration age,
                             const Clock& clock = RealClock());

// Transfer rate over the last 3 s of samples (one per 100 ms at most).
class ProgressRate {
 public:
  void Observe(TimePoint now, int64_t bytes);
  int64_t Rate(TimePoint now, int64_t bytes) const;

 private:
  std::deque<std::pair<TimePoint, int64_t>> samples_;
};

}  // namespace zolvex::outbound
