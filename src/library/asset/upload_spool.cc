#include "library/asset/upload_spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "base/kernel/temp_folder.h"

namespace zolvex::asset {
namespace {

namespace fs = std::filesystem;

Result<fs::path> SpoolFolder(std::string_view data_dir) {
  if (!data_dir.empty()) return fs::path(data_dir) / "tmp";
  std::error_code ec;
  fs::path dir = fs::path(ProcessTempDir());
  if (ec) return Fail(Error::FromErrno(ec.value(), "create upload spool folder"));
  return dir;
}

// Gone with its last descriptor: O_TMPFILE where the file system has it,
// else a unique name unlinked at once.
Result<int> OpenSpoolFile(std::string_view data_dir) {
  ZX_ASSIGN_OR_RETURN(fs::path dir, SpoolFolder(data_dir));
  // The data folder's work folder, as the media derivations make it.
  if (::mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST) {
    return Fail(Error::Errno("create upload spool folder"));
  }
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string pattern = (dir / ".upload-XXXXXX").string();
  fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return Fail(Error::Errno("create upload spool file"));
  ::unlink(pattern.c_str());
  return fd;
}

// A write may take fewer bytes than offered; only an error ends it early.
Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Errno("write upload spool file"));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

}  // namespace

Result<UploadPart> SpoolUploadPart(std::string_view data_dir, Body& source, std::string file_name,
                                   std::string content_type) {
  ZX_ASSIGN_OR_RETURN(int fd, OpenSpoolFile(data_dir));
  // Owns the spool's own descriptor; the part's opens read through copies.
  auto spool = std::make_shared<const FileBody>(fd);
  std::vector<char> buf(64 * 1024);
  int64_t size = 0;
  for (;;) {
    ZX_ASSIGN_OR_RETURN(size_t n, source.Read(std::span<char>(buf.data(), buf.size())));
    if (n == 0) break;
    ZX_RETURN_IF_ERROR(WriteAll(fd, std::string_view(buf.data(), n)));
    size += static_cast<int64_t>(n);
  }
  UploadPart part;
  part.file_name = std::move(file_name);
  part.size = size;
  part.content_type = std::move(content_type);
  part.open = [spool]() -> Result<std::unique_ptr<Body>> {
    int own = ::fcntl(spool->fd(), F_DUPFD_CLOEXEC, 0);
    if (own < 0) return Fail(Error::Errno("open upload spool file"));
    return std::unique_ptr<Body>(std::make_unique<FileBody>(own));
  };
  return part;
}

}  // namespace zolvex::asset
