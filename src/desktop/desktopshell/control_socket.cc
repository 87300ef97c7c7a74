/*
 * Serves a Unix stream socket from one background thread and reads single-line requests. Listen
 * prepares the path, binds, and hands the listening descriptor and a wake pipe to the constructor,
 * which starts Loop. Loop runs the handler on its own thread, so connections are served one after
 * another. Close wakes Loop through the pipe and joins it before it releases the descriptors.
 */
#include "desktop/desktopshell/control_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "base/kernel/context.h"
#include "base/kernel/files.h"
#include "system/localipc/localipc.h"

namespace zolvex::desktopshell {
namespace fs = std::filesystem;

Result<std::unique_ptr<ControlSocket>> ControlSocket::Listen(const std::string& path, Serve serve) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Leaves room for the terminating zero copied below: with Linux's 108-byte sun_path, 107 bytes
  // pass and 108 are refused.
  if (path.size() >= sizeof addr.sun_path) return Fail("control socket path too long: " + path);
  fs::path dir = fs::path(path).parent_path();
  ZX_RETURN_IF_ERROR(localipc::ValidateEndpoint(path));
  ZX_RETURN_IF_ERROR(MakeDirs(dir, 0700));
  ZX_RETURN_IF_ERROR(MakePrivateDir(dir));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  struct stat st {};
  // lstat does not follow links, so a symbolic link here is refused as a non-socket, and only a
  // socket is ever unlinked.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Fail("control path is not a socket: " + path);
    auto probe = localipc::DialContext(
        Context::Background().WithTimeout(std::chrono::milliseconds(300)), path);
    if (probe) return Fail(Error::FromErrno(EADDRINUSE, "control socket " + path));
    ::unlink(path.c_str());
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Error::Errno("socket"));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
    Error e = Error::Errno("control socket listen " + path);
    ::close(fd);
    return Fail(e);
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    Error e = Error::Errno("pipe");
    ::close(fd);
    return Fail(e);
  }
  return std::unique_ptr<ControlSocket>(new ControlSocket(fd, wake, path, std::move(serve)));
}

ControlSocket::ControlSocket(int fd, int wake[2], std::string path, Serve serve)
    : fd_(fd),
      wake_r_(wake[0]),
      wake_w_(wake[1]),
      path_(std::move(path)),
      serve_(std::move(serve)) {
  struct stat st {};
  // Taken before the thread starts; Close compares it to recognise this socket's file.
  if (::lstat(path_.c_str(), &st) == 0) ino_ = st.st_ino;
  thread_ = std::thread([this] { Loop(); });
}

void ControlSocket::Close() {
  // Only the first call does the work, so the destructor after an explicit Close does nothing.
  if (closed_.exchange(true)) return;
  (void)!::write(wake_w_, "x", 1);
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  ::close(wake_r_);
  ::close(wake_w_);
  // Remove our own socket file only; a later listener may have replaced it.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_ino == ino_) ::unlink(path_.c_str());
}

void ControlSocket::Loop() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_r_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before accepting, so a close wins over a connection that is waiting too.
    if (fds[1].revents != 0) return;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid()) {
      timeval tv{2, 0};
      ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      // The handler borrows the descriptor: it is closed below as soon as the handler returns.
      serve_(c);
    }
    ::close(c);
  }
}

Result<std::string> ReadControlLine(int fd, size_t limit) {
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string text;
  char buf[4096];
  while (text.size() < limit) {
    // Capped so the text never exceeds the limit: with 5000, a full first read of 4096 leaves at
    // most 904.
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - text.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Errno("control socket read"));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.find('\n') != std::string::npos) break;
  }
  // Bytes read after the break are dropped: "ab\ncd" gives "ab".
  if (auto nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
  return text;
}

}  // namespace zolvex::desktopshell
