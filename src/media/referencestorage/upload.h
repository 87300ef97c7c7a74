// Upload of reference media to the configured S3-compatible bucket, and the
// end-to-end check of the settings.
//
// Upload puts one local file under "zolvex/references/<sha256 hex>" with a
// PUT signed by AWS Signature Version 4, then reads the first bytes back
// through the public address and returns that address only when it serves
// them. Equal content gives the same key, so a second upload of a medium
// rewrites the object with the same bytes. The file is read twice (hash,
// then body) and streamed; it is never held in memory. Check uploads a small
// random PNG the same way and deletes it again.
//
// Requests go through the outbound policy transport; redirects are never
// followed (a redirect answer is the final one). The secret only signs: it
// is never sent, logged or part of an error.
//
// No shared state: uploads run side by side. Progress reports made while
// the body is read come from the thread that sends the request; the first
// and last come from the caller's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/kernel/clock.h"
#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "media/referencestorage/settings.h"
#include "system/outbound/client.h"

namespace zolvex::referencestorage {

// (bytes read so far, file size, stage): "preparing", "transferring" or
// "processing".
using Progress = std::function<void(int64_t loaded, int64_t total, std::string_view stage)>;

// The public address of the uploaded file. Only the first callback is
// called, when there is one. Limited to 600 s per request.
Result<std::string> Upload(const Context& ctx, const std::filesystem::path& file,
                           std::span<const Progress> progress, const Config& config);

// Uploads a random 8 x 8 PNG from a temporary file in `temp_dir`, reads it
// back publicly and deletes it (the deletion runs even when the caller's
// context has ended). Limited to 60 s per request.
Status Check(const Context& ctx, const std::filesystem::path& temp_dir, const Config& config);

// The pieces beneath, with the client and clock given (tests use them with
// a fake clock).
constexpr std::string_view kObjectKeyPrefix = "zolvex/references/";
std::string ObjectKey(std::string_view sha256_hex);
// Where the object lives in the bucket: the endpoint itself when its host
// already names the bucket, a virtual host on the Tencent Cloud and Alibaba
// Cloud domains, else the bucket as the first path element.
Result<std::string> ObjectEndpointURL(std::string_view key, const Config& config);
// The client of one operation: the policy transport, no redirects.
outbound::HttpClient StorageClient(Duration timeout);
Result<std::string> UploadWith(const Context& ctx, const outbound::HttpClient& client,
                               const Clock& clock, const std::filesystem::path& file,
                               const Progress* progress, const Config& config);
Status CheckWith(const Context& ctx, const outbound::HttpClient& client, const Clock& clock,
                 const std::filesystem::path& temp_dir, const Config& config);

// The request body of an upload: reads the open file `fd` and reports each
// read to `observe` when it failed or ended, when the whole size has been
// read, or when 300 ms passed since the last report (so the first read
// always reports); the stage is "processing" once everything was read,
// "transferring" before. Does not own `fd`.
class UploadReader final : public outbound::BodyReader {
 public:
  UploadReader(int fd, int64_t total, const Clock& clock, Progress observe);
  Result<size_t> Read(std::span<char> buffer) override;

 private:
  int fd_;
  int64_t loaded_ = 0;
  int64_t total_;
  TimePoint last_{};
  const Clock& clock_;
  Progress observe_;
};

}  // namespace zolvex::referencestorage
