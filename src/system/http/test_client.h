// A raw HTTP/1.1 client over a real socket for the server tests: it sends
// bytes exactly as given and reads one answer (length, chunked, or up to
// the close). Header-only, test code only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "base/kernel/text.h"

namespace zolvex::http::test {

inline int ConnectTcp(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline int ConnectUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool SendText(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

struct RawResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  bool complete = false;
  std::string Header(const std::string& lower) const {
    auto it = headers.find(lower);
    return it == headers.end() ? std::string() : it->second;
  }
};

class RawReader {
 public:
  explicit RawReader(int fd) : fd_(fd) {}
  // Reads more bytes; false at the end, on error or after 30 s of silence
  // (a sanitized server under a loaded machine can take over 10 s to read
  // and parse a body at the size limit before it answers).
  bool More() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) return false;
    // Read straight into the buffer's spare room, 64 KiB at a time as
    // common clients read, so a megabyte answer costs a few dozen reads.
    // What was taken is dropped from the front only once it is half the
    // buffer, so taking lines and pieces moves each byte about once.
    if (pos_ > 0 && pos_ * 2 >= data_.size()) {
      data_.erase(0, pos_);
      pos_ = 0;
    }
    // Room made before (a known length) is filled before the buffer grows.
    constexpr size_t kChunk = 65536;
    const size_t had = data_.size();
    const size_t room = data_.capacity() - had;
    const size_t want = room >= kSpare ? std::min(room, kChunk) : kChunk;
    data_.resize(had + want);
    ssize_t n = ::recv(fd_, data_.data() + had, want, 0);
    data_.resize(had + (n > 0 ? static_cast<size_t>(n) : 0));
    return n > 0;
  }
  std::optional<std::string> Line() {
    for (size_t from = pos_;;) {
      size_t e = data_.find("\r\n", from);
      if (e != std::string::npos) {
        std::string line = data_.substr(pos_, e - pos_);
        pos_ = e + 2;
        return line;
      }
      // A "\r" at the end may begin the next read's "\r\n".
      from = data_.size() > pos_ ? data_.size() - 1 : pos_;
      const size_t taken = pos_;
      if (!More()) return std::nullopt;
      from -= taken - pos_;
    }
  }
  std::optional<std::string> Bytes(size_t n) {
    // A length given up front is room made once, not grown read by read
    // (with spare room, so the last read does not grow it either).
    if (data_.capacity() < pos_ + n + kSpare && n <= (size_t{1} << 30)) {
      data_.reserve(pos_ + n + kSpare);
    }
    while (data_.size() - pos_ < n) {
      if (!More()) return std::nullopt;
    }
    if (data_.size() - pos_ == n) {
      // The piece is all that was read: hand the buffer over.
      data_.erase(0, pos_);
      pos_ = 0;
      return std::exchange(data_, {});
    }
    std::string out = data_.substr(pos_, n);
    pos_ += n;
    return out;
  }
  std::string Rest() {
    while (More()) {
    }
    std::string out = data_.substr(pos_);
    data_.clear();
    pos_ = 0;
    return out;
  }

  // One answer; 1xx interim answers are skipped.
  RawResponse Read() {
    RawResponse r;
    for (;;) {
      auto status = Line();
      if (!status || status->size() < 12) return r;
      r.status = std::stoi(status->substr(9, 3));
      r.headers.clear();
      for (;;) {
        auto h = Line();
        if (!h) return r;
        if (h->empty()) break;
        size_t c = h->find(':');
        r.headers[ToLowerAscii(h->substr(0, c))] = Trim(h->substr(c + 1));
      }
      if (r.status >= 200) break;
    }
    if (r.headers.count("content-length")) {
      auto body = Bytes(std::stoul(r.headers["content-length"]));
      if (!body) return r;
      r.body = std::move(*body);
    } else if (r.Header("transfer-encoding") == "chunked") {
      for (;;) {
        auto size = Line();
        if (!size) return r;
        size_t n = std::stoul(*size, nullptr, 16);
        if (n == 0) {
          (void)Line();
          break;
        }
        auto piece = Bytes(n);
        if (!piece) return r;
        r.body += *piece;
        (void)Line();
      }
    } else {
      r.body = Rest();
    }
    r.complete = true;
    return r;
  }

 private:
  static constexpr size_t kSpare = 4096;
  int fd_;
  std::string data_;
  size_t pos_ = 0;  // bytes of data_ already taken
};

// The descriptor of this process's listening socket bound to 127.0.0.1:port
// (port != 0) or to the socket file `path`; -1 when there is none. Lets a
// test break a server's listener from outside to see how serving ends.
inline int FindListener(uint16_t port, const std::string& path = {}) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(entry.path().filename().c_str());
    int listening = 0;
    socklen_t len = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) continue;
    sockaddr_storage addr{};
    len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) continue;
    if (addr.ss_family == AF_INET && port != 0 &&
        ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port) == port) {
      return fd;
    }
    if (addr.ss_family == AF_UNIX && !path.empty() &&
        path == reinterpret_cast<sockaddr_un*>(&addr)->sun_path) {
      return fd;
    }
  }
  return -1;
}

// One request on a new connection.
inline RawResponse Exchange(int fd, std::string_view request) {
  RawResponse r;
  if (fd < 0 || !SendText(fd, request)) return r;
  RawReader reader(fd);
  r = reader.Read();
  ::close(fd);
  return r;
}

}  // namespace zolvex::http::test
