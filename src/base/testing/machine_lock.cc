#include "base/testing/machine_lock.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

namespace zolvex::testing {

MachineLock::MachineLock(std::string_view name) {
  // The same name the page tests' helper takes (frontend/tests/fake_eagle.mjs).
  const std::string address = "zolvex-test-" + std::string(name);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (address.size() + 1 > sizeof addr.sun_path) throw std::invalid_argument("lock name too long");
  // A leading zero byte puts the name in the abstract namespace. The name
  // is the whole address, zero-padded, as Node binds one given as a path.
  std::memcpy(addr.sun_path + 1, address.data(), address.size());
  const auto len = static_cast<socklen_t>(sizeof addr);
  for (;;) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0) return;
    const int err = errno;
    ::close(fd_);
    fd_ = -1;
    if (err != EADDRINUSE) throw std::runtime_error(std::string("bind: ") + std::strerror(err));
    // Another run's test holds it; look again shortly.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

MachineLock::~MachineLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace zolvex::testing
