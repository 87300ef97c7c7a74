/*
 * Forms, checks and dials the address of the workspace's Unix socket, and notices when the socket
 * file is removed or replaced. A dial trims and validates the path, connects, and compares the
 * peer's uid before the caller gets the Connection, which owns the descriptor. SocketFileWatch
 * keeps one file identity: Rebind records it, Wait blocks on folder events or a wake, and Gone
 * compares it with what is at the path now.
 */
#include "system/localipc/localipc.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/kernel/environment_names.h"
#include "base/kernel/files.h"
#include "base/kernel/text.h"
#include "system/runtimeinfo/runtimeinfo.h"

namespace zolvex::localipc {
namespace {

namespace fs = std::filesystem;

// One byte of sun_path is kept for the terminating NUL that DialContextAs copies along with the
// path.
constexpr size_t kSocketPathLimit = sizeof(sockaddr_un{}.sun_path) - 1;

}  // namespace

Status ValidateEndpoint(std::string_view path) {
  std::string p(path);
  // Purely textual, the disk is not consulted. The last test rejects any path that normalizing
  // would change: "/a/../x.sock" becomes "/x.sock" and so fails.
  bool ok = !p.empty() && p.front() == '/' && p.size() <= kSocketPathLimit &&
            p.find('\0') == std::string::npos && p.ends_with(".sock") &&
            fs::path(p).lexically_normal().string() == p;
  if (!ok) return Fail("无效的本地命名管道地址: " + p);
  return Ok();
}

Result<std::string> RunFolder(const EnvLookup& env) {
  std::string xdg = Trim(env(kEnvXDGRuntimeDir));
  if (!xdg.empty() && xdg.front() == '/') return (fs::path(xdg) / "zolvex").string();
  return runtimeinfo::RuntimeFolder(env);
}

std::string WorkspaceEndpoint(const EnvLookup& env, std::string_view data_dir) {
  std::string named = Trim(env(kEnvRuzevuRivoredIPCEndpoint));
  // An override that fails validation is passed over without an error, and the hashed name is used
  // instead.
  if (!named.empty() && ValidateEndpoint(named)) return named;
  auto folder = RunFolder(env);
  auto hash = runtimeinfo::WorkspaceHash(data_dir);
  if (!folder || !hash) return "";
  // Socket addresses hold 107 bytes; 16 hex characters keep the name short
  // and still tell workspaces apart.
  std::string path = (fs::path(*folder) / ("ws-" + hash->substr(0, 16) + ".sock")).string();
  // The name adds 25 bytes ("/ws-", 16 hex characters, ".sock"), so a run folder longer than 82
  // bytes gives "".
  return ValidateEndpoint(path) ? path : "";
}

// Closes the descriptor held so far before taking the other's. Without the self check, a self-move
// would close the connection it should keep.
Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void Connection::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<Connection> DialContext(const Context& parent, std::string_view path) {
  return DialContextAs(parent, path, ::geteuid());
}

Result<Connection> DialContextAs(const Context& parent, std::string_view path, uid_t uid) {
  std::string p = Trim(path);
  ZX_RETURN_IF_ERROR(ValidateEndpoint(p));
  // Gives the retry loop below an end when the caller set none.
  Context ctx = parent.Deadline() ? parent : parent.WithTimeout(kDialTimeout);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  for (;;) {
    ZX_RETURN_IF_ERROR(ctx.Err());
    // Each attempt gets a fresh socket, and the destructor closes it on a retry and on every error
    // return.
    Connection conn(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (conn.fd() < 0) return Fail(Error::Errno("socket"));
    if (::connect(conn.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      ZX_RETURN_IF_ERROR(VerifyPipeOwner(conn, uid));
      return conn;
    }
    // Saved at once, since later calls may change errno.
    int err = errno;
    // A full backlog is the only wait worth making; anything else, a
    // missing socket included, is the answer.
    if (err != EAGAIN) return Fail(Error::FromErrno(err, "connect " + p));
    ::poll(nullptr, 0, 10);
  }
}

Status VerifyCurrentUserPipeOwner(const Connection& connection) {
  return VerifyPipeOwner(connection, ::geteuid());
}

Status VerifyPipeOwner(const Connection& connection, uid_t uid) {
  if (connection.fd() < 0) return Fail("use of closed local connection");
  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel supplies these credentials; for a dialed stream socket they are those in effect
  // when the server called listen.
  if (::getsockopt(connection.fd(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return Fail(Error::Errno("unable to verify the socket owner"));
  }
  if (cred.uid != uid) {
    return Fail("harness control pipe is not owned by the current user (owner=" +
                std::to_string(cred.uid) + " want=" + std::to_string(uid) + ")");
  }
  return Ok();
}

Result<std::unique_ptr<SocketFileWatch>> SocketFileWatch::New(std::string path) {
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return Fail(Error::Errno("localipc: eventfd"));
  // A failure here is tolerated: the descriptor stays -1 and Wait then polls the eventfd alone.
  int inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  std::unique_ptr<SocketFileWatch> watch(new SocketFileWatch(std::move(path), inotify, wake));
  watch->Rebind();
  return watch;
}

SocketFileWatch::SocketFileWatch(std::string path, int inotify, int wake)
    : path_(std::move(path)), inotify_(inotify), wake_(wake) {}

SocketFileWatch::~SocketFileWatch() {
  if (inotify_ >= 0) ::close(inotify_);
  ::close(wake_);
}

// The watch is added before the file is looked up, so a change between the two steps still leaves
// an event for Wait.
void SocketFileWatch::Rebind() {
  if (inotify_ >= 0) {
    std::string dir = fs::path(path_).parent_path().string();
    // Adding the same folder again only renews its watch.
    (void)::inotify_add_watch(inotify_, dir.c_str(),
                              IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE_SELF |
                                  IN_MOVE_SELF | IN_ONLYDIR);
  }
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0) {
    ours_ = FileId{st.st_dev, st.st_ino};
  } else {
    ours_.reset();
  }
}

// Any lstat failure counts as gone, as does having recorded no file.
bool SocketFileWatch::Gone() const {
  struct stat st {};
  if (::lstat(path_.c_str(), &st) != 0) return true;
  return !ours_ || st.st_dev != ours_->dev || st.st_ino != ours_->ino;
}

void SocketFileWatch::Wait() {
  pollfd p[2] = {{wake_, POLLIN, 0}, {inotify_, POLLIN, 0}};
  while (::poll(p, inotify_ >= 0 ? 2 : 1, -1) < 0 && errno == EINTR) {
  }
  // Both are drained: the caller looks at the file and its own state
  // after every return.
  char events[4096];
  // The events are discarded unread; the non-blocking read fails once the queue is empty, which
  // ends the loop.
  while (inotify_ >= 0 && ::read(inotify_, events, sizeof events) > 0) {
  }
  // One read resets the counter to zero, so several Wakes may end a single Wait.
  uint64_t count = 0;
  (void)!::read(wake_, &count, sizeof count);
}

void SocketFileWatch::Wake() {
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

}  // namespace zolvex::localipc
