// RefusedPort holds a loopback TCP port that refuses every connection for as
// long as the object lives. The socket is bound but never listens, so the
// kernel answers a connect with a reset, and no other test running at the
// same time can take the port and answer in its place.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zolvex::testing {

class RefusedPort {
 public:
  RefusedPort();
  ~RefusedPort();
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;

  uint16_t port() const { return port_; }
  // "127.0.0.1:port".
  std::string HostPort() const;
  // "http://127.0.0.1:port" followed by `path`.
  std::string URL(std::string_view path = {}) const;

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace zolvex::testing
