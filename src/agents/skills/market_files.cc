#include "agents/skills/market_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <string>

#include "base/kernel/files.h"
#include "base/kernel/json.h"
#include "base/kernel/private_file.h"

namespace zolvex::skills {

namespace {

constexpr char kInvalidFileMessage[] = "投稿文件无效，请重新连接账号";
constexpr char kFilePermissionMessage[] = "投稿文件权限异常，请重新连接账号";

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "write"));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Closes the descriptor on every way out.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Status MakeMarketDirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return Fail(Error::FromErrno(ENOTDIR, dir.string()));
    return {};
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    ZX_RETURN_IF_ERROR(MakeMarketDirs(dir.parent_path()));
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(Error::FromErrno(errno, "mkdir " + dir.string()));
  }
  return {};
}

Status WriteMarketJSON(const std::filesystem::path& path, const boost::json::value& value) {
  const std::filesystem::path dir = path.parent_path();
  ZX_RETURN_IF_ERROR(MakeMarketDirs(dir));
  const std::string text = WriteJson(value);
  ZX_ASSIGN_OR_RETURN(CreatedTempFile tmp, CreateTempFile(dir, ".pending-*", 0600));
  bool renamed = false;
  struct Cleanup {
    const std::filesystem::path& path;
    bool& renamed;
    ~Cleanup() {
      if (!renamed) ::unlink(path.c_str());
    }
  } cleanup{tmp.path, renamed};
  {
    FdCloser closer{tmp.fd};
    ZX_RETURN_IF_ERROR(privatefile::Protect(tmp.fd));
    ZX_RETURN_IF_ERROR(WriteAll(tmp.fd, text));
    if (::fsync(tmp.fd) != 0) return Fail(Error::FromErrno(errno, "fsync"));
    closer.fd = -1;
    if (::close(tmp.fd) != 0) return Fail(Error::FromErrno(errno, "close"));
  }
  if (::rename(tmp.path.c_str(), path.c_str()) != 0) {
    return Fail(Error::FromErrno(errno, "rename " + path.string()));
  }
  renamed = true;
  return {};
}

Result<boost::json::value> ReadMarketJSON(const std::filesystem::path& path) {
  // O_NONBLOCK keeps a pipe planted under the name from holding the open;
  // the descriptor's own type is checked before anything is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP) return Fail(MarketAppError(400, "invalid_argument", kInvalidFileMessage));
    return Fail(Error::FromErrno(errno, "open " + path.string()));
  }
  FdCloser closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(Error::FromErrno(errno, "fstat " + path.string()));
  if (!S_ISREG(st.st_mode) || st.st_size > kMarketFileLimit) {
    return Fail(MarketAppError(400, "invalid_argument", kInvalidFileMessage));
  }
  if (!privatefile::Check(fd)) {
    return Fail(MarketAppError(400, "invalid_argument", kFilePermissionMessage));
  }
  std::string text;
  text.resize(static_cast<size_t>(kMarketFileLimit) + 1);
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "read " + path.string()));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > static_cast<size_t>(kMarketFileLimit)) {
    return Fail(MarketAppError(400, "invalid_argument", kInvalidFileMessage));
  }
  text.resize(got);
  return ParseJson(text);
}

}  // namespace zolvex::skills
