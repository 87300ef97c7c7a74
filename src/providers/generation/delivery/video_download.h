// Moving the bytes of a finished video from the provider to this machine.
//
// A result download is a GET served by outbound's resumable download into a
// partial file, so a transfer that breaks off continues where it stopped:
// within one run across the attempts of the download retry, and across runs
// when the task's download-cache port names a stable partial path. Around
// it come the video rules: the workspace's generated-file limit, one channel
// slot per transfer (waited for up to the polling deadline plus 60 s), 45 s
// to the response head and 10 s without data on the injected Clock, a
// client that keeps the provider's credentials (headers and query values)
// on the provider's origin across redirects, one TransportObservation per
// response for the call log, and progress for the task's delivery state.
//
// A temporary partial is made exclusively in TMPDIR
// ("zolvex-video-download-*.part") and kept as a file for the whole
// download, so its name is never free for another writer; its cleanup
// removes it and its ".json" sidecar. A completed file (or a content file
// of a non-GET request, "zolvex-content-*.bin" beside the partial) belongs
// to the caller.
//
// Everything runs on the calling thread; a videoDownloadReporter belongs
// to one retry loop and takes no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/kernel/clock.h"
#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "providers/generation/runtime.h"
#include "providers/generation/transport/request.h"
#include "providers/generation/transport/transport.h"
#include "system/outbound/client.h"
#include "system/outbound/http.h"
#include "system/outbound/resumable.h"

namespace zolvex::generation {

inline constexpr Duration kVideoDownloadHeadTimeout = std::chrono::seconds(45);
// Error bodies of a result download are read up to this size.
inline constexpr int64_t kVideoErrorBodyBytes = int64_t{64} << 10;

struct VideoFile {
  std::string path;
  std::string content_type;
};

// A GET whose context carries a partial file path (and no consumer) is a
// resumable video download: with a path that is not blank the context also
// names the reader the provider transport hands such a GET to
// (WithPlainGetReader), which reads it into memory through the partial.
Context WithVideoDownloadPartial(const Context& ctx, std::string path);
// The partial path stored by WithVideoDownloadPartial; empty when none.
std::string VideoDownloadPartialPath(const Context& ctx);

// The partial path of one whole download (all attempts) in ctx, and what
// to run once it is over.
struct VideoDownloadPartial {
  Context ctx = Context::Background();
  std::function<void()> cleanup;
};
// The download-cache port's partial path when it names one (kept after the
// run, cleanup does nothing); otherwise a new temporary partial.
zolvex::Result<VideoDownloadPartial> WithVideoDownloadPartial(const Context& ctx);

// A prepared request into a local file: a GET without body resumably, any
// other request streamed into a content file beside the partial path.
zolvex::Result<VideoFile> ExecuteVideoRequestToFile(ProviderRequest request);
// A resumable GET into the completed file; a cap <= 0 leaves only the
// generated-file limit.
zolvex::Result<VideoFile> GetResumableVideoFile(ProviderRequest request, std::string_view partial,
                                                int64_t cap);
// The same read into memory (at most 256 MiB); the file is removed.
zolvex::Result<BinaryReply> GetResumableVideoBinary(ProviderRequest request,
                                                    std::string_view partial);

// Sends one request of a result download and hands a 2xx or 416 answer to
// `sink`; any other answer becomes an HTTPError (a refused link after a
// redirect to another origin a VideoBackupLinkExpiredError). A final
// answer other than 401 or 403 removes the partial file named in ctx and
// its sidecar; a 400 to a ranged request also asks for a restart.
Status OpenVideoDownloadResponse(const Context& ctx, outbound::HttpRequest request, int64_t limit,
                                 outbound::ResponseSink& sink);

// The outbound client of result downloads (timeout 0 = none). Once a
// redirect leaves the first origin, that hop and the later ones carry only
// the default headers (Range and If-Range kept) and no credential value
// in their query.
outbound::HttpClient VideoDownloadHTTPClient(const Context& ctx, Duration timeout);

// Progress of one video download for the task's delivery port. Without a
// port every call does nothing (BeginAttempt returns ctx unchanged).
class videoDownloadReporter {
 public:
  videoDownloadReporter(std::shared_ptr<const DeliveryProgressPort> port, const Clock& clock)
      : port_(std::move(port)), clock_(&clock) {}

  // Reports "downloading" and returns a context whose download observer
  // reports every sample of this attempt.
  Context BeginAttempt(const Context& ctx, int attempt);
  // "waiting" when the provider is still preparing the delivery, else
  // "retrying".
  void WaitForRetry(int attempt, bool pending);
  void report(std::string_view state, int64_t downloaded, int64_t total);
  void clear();

 private:
  std::shared_ptr<const DeliveryProgressPort> port_;
  const Clock* clock_;
  int attempt_ = 1;
  int64_t downloaded_ = 0;
  int64_t total_ = -1;
  outbound::ProgressRate rate_;
};

}  // namespace zolvex::generation
