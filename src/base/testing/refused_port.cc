/*
 * Reserves a loopback port by binding a TCP socket without listening on it, then hands out its
 * address as text. The constructor either gets the port or throws; the descriptor stays open until
 * the destructor, which keeps the port reserved.
 */
#include "base/testing/refused_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace zolvex::testing {

RefusedPort::RefusedPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still zero, so the kernel picks a free one, and getsockname reads back
  // which.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved first because close may overwrite errno. The close is done by hand since a throwing
    // constructor never reaches the destructor.
    int err = errno;
    ::close(fd_);
    throw std::runtime_error(std::string("bind: ") + std::strerror(err));
  }
  port_ = ntohs(addr.sin_port);
}

RefusedPort::~RefusedPort() { ::close(fd_); }

std::string RefusedPort::HostPort() const { return "127.0.0.1:" + std::to_string(port_); }

std::string RefusedPort::URL(std::string_view path) const {
  return "http://" + HostPort() + std::string(path);
}

}  // namespace zolvex::testing
