// Local HTTP/1.1 servers over Boost.Beast's parser: one on loopback TCP and
// one on a Unix domain socket, both carrying the same Handler.
//
// - TCP listens on 127.0.0.1 only; its port joins outbound::OwnListenPorts()
//   while it listens, so no outbound request can reach the program's own
//   API.
// - The Unix socket is made 0600 inside a folder that must be 0700 and ours;
//   a stale socket file (one that refuses a connection) is replaced, a
//   live one is left to its server and the listen fails with EADDRINUSE. A peer of another uid is
//   refused (SO_PEERCRED) before anything is read; same-uid peers are seen as "127.0.0.1:0".
// - Header size and idle time are capped: a connection waiting for its
//   next request, a request whose bytes stall and an answer the peer takes
//   nothing of all end after the idle time. A handler that throws answers the
//   500 failure envelope when nothing was sent yet, else the connection is
//   closed.
// - While a handler runs, the connection is watched for the peer hanging up
//   (POLLRDHUP); the request's Context is then cancelled.
//
// Stopping: Shutdown stops taking connections, closes the ones waiting for
// a request and lets each running request finish (its connection then
// closes), bounded by its context; Close (also from the destructor) drops
// every connection at once. Either way the listener closes and a socket
// file this server made is removed (not one another server put there
// since).
//
// Threads: one event loop thread per server (Boost.Asio) accepts and holds
// every connection between requests and every detached answer
// (ResponseWriter::Detach), so idle connections and open event streams cost
// no thread; a request runs on a worker of a pool that starts a worker when
// all are busy and lets the ones beyond a few spare end after a minute
// idle; plus the hang-up watcher's thread. A new connection goes straight
// to a worker, which reads its first request if it comes within a short
// wait (else the loop waits for it), and the worker that served a
// connection's last request closes it, so a burst of new connections is
// read, served and closed by as many workers at once. Close joins them
// all. The handler must outlive the server.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "system/http/handler.h"

namespace zolvex::http {

struct ServerOptions {
  size_t header_limit = 64 * 1024;
  // A connection with no request in progress is closed after this long; a
  // request whose bytes stall as long fails too.
  std::chrono::milliseconds idle_timeout{60'000};
  int max_connections = 512;
  // Every request's Context is a child of this one.
  Context base_context = Context::Background();
  // Called once, on the server's event loop thread, when the server stops taking
  // connections: with the failure when accepting broke down, with nullopt
  // after Shutdown or Close. It must not wait for Shutdown or Close.
  std::function<void(std::optional<Error>)> on_serve_end;
};

class Server {
 public:
  // Listens on 127.0.0.1:port (0 picks a free port).
  static Result<std::unique_ptr<Server>> ListenTcp(const Handler& handler, uint16_t port,
                                                   ServerOptions options = {});
  // Listens on the socket file `path`.
  static Result<std::unique_ptr<Server>> ListenUnix(const Handler& handler,
                                                    const std::filesystem::path& path,
                                                    ServerOptions options = {});
  virtual ~Server() = default;

  // The TCP port; 0 for a Unix socket.
  virtual uint16_t port() const = 0;
  // Stops taking connections and closes the idle ones; returns at once.
  virtual void BeginShutdown() = 0;
  // BeginShutdown, then waits until every running request (a detached
  // answer included) has ended; the
  // context's error when it ends first (the rest keep running until
  // Close).
  virtual Status Shutdown(const Context& ctx) = 0;
  // Stops taking connections, drops every connection, cancels the running
  // requests and waits for their threads.
  virtual void Close() = 0;
};

}  // namespace zolvex::http
