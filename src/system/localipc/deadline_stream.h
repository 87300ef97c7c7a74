// A blocking socket read and written under one context's deadline, as
// Boost.Beast's synchronous stream: the local clients' way of speaking
// HTTP/1.1 over a connected descriptor without an io_context.
//
// One stream per connection and thread; the descriptor stays the caller's.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <chrono>

#include "base/kernel/context.h"

namespace zolvex::localipc {

namespace asio = boost::asio;

// A blocking socket read and written under one deadline, as Beast's
// synchronous stream.
class DeadlineStream {
 public:
  using executor_type = asio::any_io_executor;
  static constexpr size_t kMaxGather = 64;
  DeadlineStream(int fd, const Context& ctx) : fd_(fd), ctx_(ctx) {}

  template <class Buffers>
  size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      if (!Wait(POLLIN, ec)) return 0;
      ssize_t n;
      do n = ::recv(fd_, b.data(), b.size(), 0);
      while (n < 0 && errno == EINTR);
      if (n < 0) {
        ec.assign(errno, boost::system::system_category());
        return 0;
      }
      if (n == 0) ec = asio::error::eof;
      return static_cast<size_t>(n);
    }
    return 0;
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  // One gathering send of the buffers (up to kMaxGather of them): a
  // request's head is a dozen buffers (the request line, each field), and
  // on a socket without Nagle's delay each send would leave as a segment
  // of its own and wake the peer once more.
  template <class Buffers>
  size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    iovec iov[kMaxGather];
    size_t count = 0;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && count < kMaxGather; ++it) {
      asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      iov[count++] = iovec{const_cast<void*>(b.data()), b.size()};
    }
    if (count == 0) return 0;
    if (!Wait(POLLOUT, ec)) return 0;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    ssize_t n;
    do n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
      ec.assign(errno, boost::system::system_category());
      return 0;
    }
    written_ += static_cast<size_t>(n);
    return static_cast<size_t>(n);
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    boost::system::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  // The bytes the socket has taken from this stream's writes.
  size_t written() const { return written_; }

 private:
  bool Wait(short events, boost::system::error_code& ec) {
    for (;;) {
      auto left = ctx_.Remaining();
      if (ctx_.Done() || (left && *left <= std::chrono::nanoseconds::zero())) {
        ec = asio::error::timed_out;
        return false;
      }
      int ms =
          left ? static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*left).count()) : -1;
      pollfd p{fd_, events, 0};
      int r = ::poll(&p, 1, ms < 0 ? 1000 : std::min(ms, 1000));
      if (r < 0 && errno != EINTR) {
        ec.assign(errno, boost::system::system_category());
        return false;
      }
      if (r > 0) return true;
    }
  }
  int fd_;
  Context ctx_;
  size_t written_ = 0;
};

}  // namespace zolvex::localipc
