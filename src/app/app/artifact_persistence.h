// Turns one output of a succeeded generation task into a stored resource of
// the task's user, filed under the output's delivery key ("<task id>:<index>"),
// so that a repeated delivery finds it stored and fetches nothing again.
//
// A provider link is fetched through the resumable downloader into a partial
// file in the data folder's "cache/artifact-downloads", which survives a
// failed attempt, a pause and a restart, so the next attempt continues with
// a range request. Videos are streamed to disk and handed over to the
// resource store, which moves the finished file into place when it lies on
// the store's file system (and copies it otherwise); images and audio are
// read whole within the generated-file limit. Inline data URLs are decoded
// in memory.
//
// Any thread may call these functions; calls for one user and key are
// serialised by the resource store's write lock around the producer, and
// downloads into one partial file by the downloader's own lock. The
// progress callback runs on the downloading thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/app/managed_artifact_refresh.h"
#include "base/kernel/clock.h"
#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "store/model/resource_records.h"
#include "system/outbound/http.h"

namespace zolvex::asset {
class Service;
}
namespace zolvex::outbound {
class Network;
}
namespace zolvex::task {
class DeliveryProgressRegistry;
}

namespace zolvex::app {

// One opened download window of an output: the context ends at the
// output's download deadline; `done` is called exactly once with the final
// error (none on success).
struct GenerationDownloadWindow {
  Context ctx = Context::Background();
  std::function<void(const std::optional<Error>&)> done;
};

struct DecodedGenerationDataURL {
  std::string media_type;
  std::string bytes;
};

// The ports the application hands in on every call.
struct DeliveryMediaDeps {
  std::filesystem::path data_dir;
  // Without it every persisting call fails.
  asset::Service* resources = nullptr;
  std::function<Result<DecodedGenerationDataURL>(std::string_view)> decode_data_url;
  // Opens the download window of one output; refusals are returned as they
  // are. When empty the window is the background context bounded by the
  // timeout.
  std::function<Result<GenerationDownloadWindow>(std::string_view user_id,
                                                 std::string_view delivery_key, Duration timeout)>
      begin_download;
  // The generated-file limit in bytes; 0 or less means no limit.
  std::function<Result<int64_t>()> max_bytes;
  task::DeliveryProgressRegistry* progress = nullptr;  // optional
  // The request headers of one download (user id, key, kind, URL); none
  // when empty or when it yields none.
  std::function<Result<std::optional<outbound::Headers>>(
      std::string_view user_id, std::string_view delivery_key, std::string_view kind,
      std::string_view url)>
      download_headers;
  // Whether the output (user id, key) is a result of the managed service,
  // which is fetched over public HTTPS only; unmanaged when empty.
  std::function<Result<bool>(std::string_view user_id, std::string_view delivery_key)> managed;
  // Asks the managed service once more for a managed output whose link
  // was refused (user id, key, kind, the download's error): a new link to
  // download once more, none to let the failure stand, or the error that
  // replaces it. Not asked when empty.
  std::function<Result<std::optional<std::string>>(const Context&, std::string_view user_id,
                                                   std::string_view delivery_key,
                                                   std::string_view kind, const Error& failure)>
      refresh_managed_url;
  // Gives a managed video result the source's audio back (user id, key,
  // downloaded file): the file to store, the given one when nothing is
  // restored. Nothing is restored when empty.
  std::function<Result<RestoredVideoFile>(const Context&, std::string_view user_id,
                                          std::string_view delivery_key,
                                          const std::filesystem::path& video)>
      restore_audio;
  // Tests only: managed results may come over plain HTTP from loopback.
  bool allow_http_for_test = false;
  // The real clock and the default network when null.
  const Clock* clock = nullptr;
  const outbound::Network* network = nullptr;
};

// The download timeout of a remote output.
inline constexpr Duration kRemoteArtifactDownloadTimeout = std::chrono::minutes(15);

Result<model::Resource> PersistRemoteGenerationArtifact(
    std::string_view user_id, std::string_view kind, std::string_view source,
    std::string_view delivery_key, Duration timeout, const DeliveryMediaDeps& deps);

// Stores a video file a runner already downloaded; the file stays where it is.
Result<model::Resource> PersistGeneratedVideoFile(asset::Service* resources,
                                                  std::string_view user_id,
                                                  std::string_view delivery_key,
                                                  std::string_view mime_type,
                                                  const std::filesystem::path& path, int width,
                                                  int height, int64_t duration_ms);

// The partial file of a delivery key: "<data>/cache/artifact-downloads/" and
// the hex SHA-256 of user id, a zero byte and the key, with ".part". Sweeps
// the folder's leftovers older than a day at most once per 6 h per folder.
std::filesystem::path ArtifactDownloadPartialPath(const std::filesystem::path& data_dir,
                                                  std::string_view user_id,
                                                  std::string_view delivery_key,
                                                  const Clock& clock = RealClock());

// Sweeps the data folder's download cache now, unless this process swept
// it within the last 6 h.
void SweepArtifactDownloads(const std::filesystem::path& data_dir,
                            const Clock& clock = RealClock());

// Removes the folders directly in `temp_dir` whose name begins "zolvex-",
// that belong to this user and were last changed at or before `cutoff`:
// the work folders of renders, probes and media jobs that a program which
// died under them never removed. Links are never followed, folders of
// other users are never touched, and the boot log's "zolvex-diagnostics"
// is kept, since it is read on the next start. Errors are ignored.
void SweepStaleZolvexTempFolders(const std::filesystem::path& temp_dir, TimePoint cutoff);

struct ArtifactFileMeta {
  std::string kind;
  std::string mime_type;
  std::string file_name;
};
// Settles kind, type and file name of a downloaded file from what the host
// declared and the file's leading bytes.
ArtifactFileMeta ResolveArtifactFileMeta(std::string_view kind, std::string_view mime_type,
                                         std::string_view file_name, std::string_view leading);

// Up to `limit` leading bytes of a file, fewer when it is shorter.
Result<std::string> ReadFileHeaderBytes(const std::filesystem::path& path, size_t limit = 4096);

}  // namespace zolvex::app
