// A small control socket in the private run folder, shared by the harness
// bridge and the single-instance handoff: one accept thread; each
// connection from a process of this user (SO_PEERCRED) is given to `serve`
// with a 2 s send and receive bound, then closed. Connections from other
// users are closed unanswered.
//
// Close (or the destructor) from any thread but the serving one.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/kernel/error.h"

namespace zolvex::desktopshell {

class ControlSocket {
 public:
  using Serve = std::function<void(int fd)>;
  // A socket file nobody answers on is stale and replaced; one that
  // answers is left alone (EADDRINUSE).
  static Result<std::unique_ptr<ControlSocket>> Listen(const std::string& path, Serve serve);
  ~ControlSocket() { Close(); }
  ControlSocket(const ControlSocket&) = delete;
  ControlSocket& operator=(const ControlSocket&) = delete;

  // Stops serving and removes the socket file if it is still ours.
  void Close();

 private:
  ControlSocket(int fd, int wake[2], std::string path, Serve serve);
  void Loop();

  int fd_;
  int wake_r_;
  int wake_w_;
  std::string path_;
  Serve serve_;
  ino_t ino_ = 0;
  std::atomic<bool> closed_{false};
  std::thread thread_;
};

// Reads up to the first line break (not returned), the end or `limit`
// bytes, with a 2 s bound on each read.
Result<std::string> ReadControlLine(int fd, size_t limit);

}  // namespace zolvex::desktopshell
