/*
 * Creates and owns a temporary folder and copies stored bodies into new files. An empty path means
 * nothing is owned; moves clear the source, so one value at a time removes the folder.
 */
#include "tasks/task/work_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "base/kernel/environment_names.h"
#include "base/kernel/run_folder.h"
#include "base/kernel/text.h"

namespace zolvex::task {

namespace fs = std::filesystem;

WorkFolder& WorkFolder::operator=(WorkFolder&& other) noexcept {
  if (this != &other) {
    Remove();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

std::string WorkFolder::File(std::string_view name) const {
  // An absolute `name` would replace the folder path in this join, so names must be relative.
  return (fs::path(path_) / name).string();
}

void WorkFolder::Remove() {
  if (path_.empty()) return;
  // The error code keeps a failed removal from throwing out of the destructor or the noexcept
  // move.
  std::error_code ec;
  fs::remove_all(path_, ec);
  path_.clear();
}

Result<WorkFolder> MakeWorkFolder(std::string_view prefix, const EnvLookup& env) {
  std::string base = env ? Trim(env(kEnvTmpDir)) : std::string();
  if (base.empty()) base = "/tmp";
  std::error_code ec;
  const fs::path tmp = fs::absolute(base, ec);
  if (ec) return Fail(Error::Wrap("创建临时目录失败", Error::New(ec.message())));
  auto dir = MakeRunFolder(tmp, prefix);
  if (!dir) return Fail(Error::Wrap("创建临时目录失败", dir.error()));
  WorkFolder folder;
  folder.path_ = std::move(*dir);
  return folder;
}

Status WriteBodyToNewFile(asset::Body& body, const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::Errno("写入媒体副本失败"));
  // The lambda lets each early return inside still reach the close below.
  Status copied = [&]() -> Status {
    std::vector<char> buf(64 * 1024);
    for (;;) {
      ZX_ASSIGN_OR_RETURN(size_t n, body.Read(buf));
      if (n == 0) return Ok();
      size_t done = 0;
      while (done < n) {
        // A write may take less than asked: of 65536 bytes, 40000 written leaves 25536 for the
        // next turn.
        const ssize_t w = ::write(fd, buf.data() + done, n - done);
        if (w < 0) {
          if (errno == EINTR) continue;
          return Fail(Error::Errno("写入媒体副本失败"));
        }
        done += static_cast<size_t>(w);
      }
    }
  }();
  // The copy's own error says more than the close's.
  if (::close(fd) != 0 && copied) return Fail(Error::Errno("写入媒体副本失败"));
  return copied;
}

}  // namespace zolvex::task
