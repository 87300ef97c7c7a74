// The workspace's Unix domain socket, which carries the same local API as
// loopback TCP for programs of the same user.
//
// Sockets live in the private run folder ($XDG_RUNTIME_DIR/zolvex, else
// ~/.zolvex/runtime; 0700) under a short hashed name, never in the
// abstract namespace (it has no permissions). RUZEVU_RIVORED_IPC_ENDPOINT
// names another socket when it holds a valid address. Both sides check the
// peer's uid; a stale socket file is removed only after a failed connect.
//
// Free functions; safe from any thread. SocketFileWatch: Wake from any
// thread, the rest from its one waiting thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/kernel/context.h"
#include "base/kernel/env.h"
#include "base/kernel/environment_names.h"
#include "base/kernel/error.h"
#include "base/kernel/files.h"
#include "base/kernel/text.h"
#include "system/http/server.h"

namespace zolvex::localipc {

// The bound of a dial whose context has no deadline.
inline constexpr std::chrono::seconds kDialTimeout{5};

// An absolute path ending in ".sock" that fits a socket address.
Status ValidateEndpoint(std::string_view path);
Result<std::string> RunFolder(const EnvLookup& env);
// The socket of the workspace; "" when no address can be formed.
std::string WorkspaceEndpoint(const EnvLookup& env, std::string_view data_dir);

// Serves `handler` on the socket (parents made 0700, the socket 0600).
// Defined here, in the programs that serve, so that the client side of this
// package, which the command-line program links for every call, does not
// bring the server and the outbound stack behind it along.
inline Result<std::unique_ptr<http::Server>> Listen(const http::Handler& handler,
                                                    std::string_view path,
                                                    http::ServerOptions options = {}) {
  std::string p = Trim(path);
  ZX_RETURN_IF_ERROR(ValidateEndpoint(p));
  std::filesystem::path dir = std::filesystem::path(p).parent_path();
  ZX_RETURN_IF_ERROR(MakeDirs(dir, 0700));
  ZX_RETURN_IF_ERROR(MakePrivateDir(dir));
  return http::Server::ListenUnix(handler, p, options);
}

// A connected socket; the descriptor closes with the value.
class Connection {
 public:
  Connection() = default;
  explicit Connection(int fd) : fd_(fd) {}
  ~Connection() { Close(); }
  Connection(Connection&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return fd_; }
  void Close();

 private:
  int fd_ = -1;
};

// Connects, waiting while the server's backlog is full until ctx ends
// (kDialTimeout when it has no deadline); a missing or refusing socket
// fails at once. The server must run as this user.
Result<Connection> DialContext(const Context& ctx, std::string_view path);
// Dials as DialContext does, with the server required to run as `uid`.
Result<Connection> DialContextAs(const Context& ctx, std::string_view path, uid_t uid);
// The server end belongs to this user.
Status VerifyCurrentUserPipeOwner(const Connection& connection);
// The server end runs as `uid`.
Status VerifyPipeOwner(const Connection& connection, uid_t uid);

// Tells when the socket file a server made is no longer at its path: a
// socket file can be removed or replaced behind its server's back, which
// leaves the server running but unreachable. The folder's entries are
// watched with inotify (without it, Wait returns only on Wake).
class SocketFileWatch {
 public:
  // Watches the folder of `path` and records the file now there as ours.
  static Result<std::unique_ptr<SocketFileWatch>> New(std::string path);
  ~SocketFileWatch();
  SocketFileWatch(const SocketFileWatch&) = delete;
  SocketFileWatch& operator=(const SocketFileWatch&) = delete;

  // Records the file now at the path as ours, watching its folder anew
  // (the folder itself may have been made again).
  void Rebind();
  // The recorded file is no longer at the path (removed, renamed away or
  // replaced by another file).
  bool Gone() const;
  // Blocks until an entry of the folder changes or Wake is called; a Wake
  // before the call is not lost.
  void Wait();
  void Wake();

 private:
  SocketFileWatch(std::string path, int inotify, int wake);
  struct FileId {
    dev_t dev;
    ino_t ino;
  };
  std::string path_;
  int inotify_ = -1;
  int wake_ = -1;
  std::optional<FileId> ours_;
};

}  // namespace zolvex::localipc
