/*
 * Sends workspace resources and byte buffers to the user's reference storage through a temporary
 * file. Upload and UploadBytes each turn their input into a PayloadReader and end in UploadReader,
 * which checks local mode and cancellation, loads the settings, copies the stream, closes the file
 * and only then passes its path on. The order matters: unreadable settings fail before the disk is
 * touched, and a cancelled task stops before sending.
 */
#include "providers/generation/references/reference_storage_port.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include "base/kernel/files.h"
#include "media/referencestorage/settings.h"
#include "media/referencestorage/upload.h"
#include "providers/generation/references/reference_upload.h"

namespace zolvex::generation {
namespace {

constexpr char kNotLocal[] = "当前工作区未启用本地素材上传";

// Removes the copy on every path out of the upload.
class TempCopy {
 public:
  explicit TempCopy(std::filesystem::path path) : path_(std::move(path)) {}
  ~TempCopy() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  // A second owner would delete the file while the upload still needs it.
  TempCopy(const TempCopy&) = delete;
  TempCopy& operator=(const TempCopy&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// One write may take only part of the data, so the loop goes on with the rest: 100 of 256 KiB
// written leaves 156. A result of 0 counts as failure, which prevents spinning forever.
bool WriteTempCopy(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

localReferenceStoragePort::localReferenceStoragePort(std::function<bool()> local_mode,
                                                     std::filesystem::path data_dir,
                                                     ResourceOpener open_resource)
    : local_mode_(std::move(local_mode)),
      data_dir_(std::move(data_dir)),
      open_resource_(std::move(open_resource)) {}

// An empty callback counts as "off"; calling it would throw.
bool localReferenceStoragePort::LocalMode() const { return local_mode_ && local_mode_(); }

std::filesystem::path localReferenceStoragePort::TempDir() const {
  return data_dir_ / "cache" / "tmp";
}

Result<bool> localReferenceStoragePort::Enabled() const {
  if (!LocalMode()) return false;
  // Loaded afresh on each call, so no settings are cached in the port. A load failure is an error
  // and not "disabled".
  auto settings = referencestorage::Load(data_dir_);
  if (!settings) return Fail(settings.error());
  return settings->enabled;
}

Result<std::string> localReferenceStoragePort::Upload(const Context& ctx, std::string_view user_id,
                                                      std::string_view resource_id) const {
  if (!LocalMode()) return Fail(kNotLocal);
  ZX_RETURN_IF_ERROR(ctx.Err());
  if (!open_resource_) return Fail("参考素材无法读取，请检查素材是否仍在当前工作区");
  auto opened = open_resource_(user_id, resource_id);
  if (!opened) {
    return Fail(Error::WithIdentity(Error::New("参考素材无法读取，请检查素材是否仍在当前工作区"),
                                    opened.error()));
  }
  if (!opened->body) return Fail("参考素材无法读取，请检查素材是否仍在当前工作区");
  // The stream closes when `opened` goes out of scope.
  return UploadReader(ctx, *opened->body);
}

Result<std::string> localReferenceStoragePort::UploadBytes(const Context& ctx,
                                                           std::string_view bytes) const {
  platform::StringPayloadReader reader(bytes);
  return UploadReader(ctx, reader);
}

Result<std::string> localReferenceStoragePort::UploadReader(const Context& ctx,
                                                            platform::PayloadReader& reader) const {
  if (!LocalMode()) return Fail(kNotLocal);
  ZX_RETURN_IF_ERROR(ctx.Err());
  auto settings = referencestorage::Load(data_dir_);
  if (!settings) {
    return Fail(Error::WithIdentity(Error::New("参考素材对象存储配置无法读取"), settings.error()));
  }
  const std::filesystem::path dir = TempDir();
  if (!MakeDirs(dir, 0700)) return Fail("无法准备参考素材，请检查本地磁盘");
  auto created = CreateTempFile(dir, "reference-generation-*");
  if (!created) return Fail("无法准备参考素材，请检查本地磁盘");
  // Owns the path only. The descriptor is closed separately below.
  TempCopy copy(created->path);

  // Failures leave the loop through this flag instead of returning, so that the descriptor is
  // still closed.
  bool copied = true;
  std::vector<char> buffer(256 * 1024);
  for (;;) {
    auto n = reader.Read(buffer.data(), buffer.size());
    if (!n) {
      copied = false;
      break;
    }
    if (*n == 0) break;
    if (!WriteTempCopy(created->fd, buffer.data(), *n)) {
      copied = false;
      break;
    }
  }
  // Must precede the upload, which opens the file by path. A write error may surface only at
  // close, so its result counts.
  if (::close(created->fd) != 0) copied = false;
  if (!copied) return Fail("无法保存临时参考素材，请检查本地磁盘");
  // The copy loop does not look at ctx, so a cancellation during a long copy is caught here.
  ZX_RETURN_IF_ERROR(ctx.Err());

  const referencestorage::Progress observers[] = {ReferenceUploadObserver(ctx, "参考素材")};
  return referencestorage::Upload(ctx, copy.path(), observers, *settings);
}

}  // namespace zolvex::generation
