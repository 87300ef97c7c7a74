// The reference storage port of a local workspace: whether the user's S3
// reference storage is usable, and the upload of a workspace resource or a
// byte buffer to it, answering the public link. The storage upload needs a
// file (it hashes it before sending and sends a known length), so every
// stream is first copied to "cache/tmp" of the data folder, next to the
// workspace, and the copy is removed when the call ends, whatever the
// outcome.
//
// The value holds no mutable state; several tasks may use one at once.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "base/platform/payload_reader.h"
#include "providers/generation/runtime.h"

namespace zolvex::generation {

using ResourceOpener =
    std::function<Result<OpenedResource>(std::string_view user_id, std::string_view resource_id)>;

class localReferenceStoragePort final : public ReferenceStoragePort, public BytesUploadPort {
 public:
  localReferenceStoragePort(std::function<bool()> local_mode, std::filesystem::path data_dir,
                            ResourceOpener open_resource);

  // False without reading anything when local mode is off.
  Result<bool> Enabled() const override;
  Result<std::string> Upload(const Context& ctx, std::string_view user_id,
                             std::string_view resource_id) const override;
  Result<std::string> UploadBytes(const Context& ctx, std::string_view bytes) const override;
  const BytesUploadPort* BytesUpload() const override { return this; }
  // The path both uploads share.
  Result<std::string> UploadReader(const Context& ctx, platform::PayloadReader& reader) const;

  // Where the temporary copies go.
  std::filesystem::path TempDir() const;

 private:
  bool LocalMode() const;

  std::function<bool()> local_mode_;
  std::filesystem::path data_dir_;
  ResourceOpener open_resource_;
};

}  // namespace zolvex::generation
