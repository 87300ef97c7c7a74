#include "http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "http/envelope.h"
#include "http/in_process.h"
#include "httpstatus/status_text.h"
#include "kernel/text.h"
#include "outbound/transport.h"

namespace zolvex::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace asio = boost::asio;

constexpr size_t kWriteBufferLimit = 256 * 1024;
constexpr size_t kDirectWriteLimit = 64 * 1024;

// A blocking socket as Beast's synchronous read stream, with the idle time
// as the bound of every wait.
class SocketStream {
 public:
  // `drain_fd` turns readable when the server shuts down; a connection
  // that is idle (between requests, no byte of the next one read) then
  // ends its wait.
  SocketStream(int fd, std::chrono::milliseconds timeout, int drain_fd)
      : fd_(fd), timeout_(timeout), drain_fd_(drain_fd) {}

  void SetIdle(bool idle) { idle_ = idle; }

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, beast::error_code& ec) {
    ec = {};
    auto it = asio::buffer_sequence_begin(buffers);
    if (it == asio::buffer_sequence_end(buffers)) return 0;
    asio::mutable_buffer b = *it;
    for (;;) {
      // Bytes already there are taken without a wait.
      ssize_t n = ::recv(fd_, b.data(), b.size(), MSG_DONTWAIT);
      if (n > 0) {
        idle_ = false;
        return static_cast<size_t>(n);
      }
      if (n == 0) {
        ec = asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!Wait(POLLIN, ec)) return 0;
        continue;
      }
      ec = beast::error_code(errno, boost::system::system_category());
      return 0;
    }
  }
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers) {
    beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Sends everything; false once the peer is gone or stalls past the idle
  // time.
  bool SendAll(std::string_view data) {
    while (!data.empty()) {
      beast::error_code ec;
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!Wait(POLLOUT, ec)) return false;
        continue;
      }
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  enum class FileSend { kSent, kEnded, kBroken, kUnsupported };
  // Sends `length` bytes of `file` from `offset` on with sendfile(2), from
  // the page cache to the socket without a copy in this process: kEnded
  // when the file is shorter, kBroken when the peer is gone, stalls past
  // the idle time or the file cannot be read, kUnsupported when the file
  // cannot be sent this way and nothing was.
  FileSend SendFile(int file, int64_t offset, int64_t length) {
    // sendfile has no MSG_NOSIGNAL: a peer that hung up must come back as
    // EPIPE rather than end the process, so SIGPIPE stays blocked on this
    // thread for the call and one it raised is taken off before unblocking.
    sigset_t pipe, before;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &before);
    FileSend result = FileSend::kSent;
    int err = 0;
    off_t at = static_cast<off_t>(offset);
    const off_t start = at;
    while (length > 0) {
      ssize_t n = ::sendfile(fd_, file, &at, static_cast<size_t>(length));
      if (n > 0) {
        length -= n;
        continue;
      }
      if (n == 0) {
        result = FileSend::kEnded;
        break;
      }
      err = errno;
      if (err == EINTR) continue;
      beast::error_code ec;
      if ((err == EAGAIN || err == EWOULDBLOCK) && Wait(POLLOUT, ec)) continue;
      result = (err == EINVAL || err == ENOSYS || err == ESPIPE) && at == start
                   ? FileSend::kUnsupported
                   : FileSend::kBroken;
      break;
    }
    if (err == EPIPE && sigismember(&before, SIGPIPE) == 0) {
      timespec now{};
      (void)::sigtimedwait(&pipe, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return result;
  }

 private:
  bool Wait(short events, beast::error_code& ec) {
    pollfd p[2] = {{fd_, events, 0}, {drain_fd_, POLLIN, 0}};
    for (;;) {
      int r = ::poll(p, idle_ ? 2 : 1, static_cast<int>(timeout_.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        ec = beast::error_code(errno, boost::system::system_category());
        return false;
      }
      if (r == 0) {
        ec = beast::error::timeout;
        return false;
      }
      if (idle_ && p[1].revents != 0 && p[0].revents == 0) {
        ec = asio::error::operation_aborted;
        return false;
      }
      return true;
    }
  }

  int fd_;
  std::chrono::milliseconds timeout_;
  int drain_fd_;
  bool idle_ = false;
};

// Cancels the Context of a running request when its peer hangs up. One
// epoll set per server; each connection is in it for its whole life (one
// hang-up report, EPOLLONESHOT), and a request only swaps in its Context,
// so watching costs no system call per request.
class HangupWatcher {
 public:
  HangupWatcher() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeTag;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
    thread_ = std::jthread([this] { Loop(); });
  }
  ~HangupWatcher() {
    stopping_ = true;
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
    ::close(wake_);
    ::close(epoll_);
  }

  uint64_t Watch(int fd) {
    std::lock_guard lock(mu_);
    uint64_t tag = ++generation_;
    watched_.emplace(tag, Watched{});
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = tag;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
    return tag;
  }
  void Unwatch(int fd, uint64_t tag) {
    std::lock_guard lock(mu_);
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    watched_.erase(tag);
  }
  // The running request of the connection (nullopt between requests); a
  // peer that has hung up already cancels it at once.
  void SetCurrent(uint64_t tag, std::optional<Context> ctx) {
    std::lock_guard lock(mu_);
    auto it = watched_.find(tag);
    if (it == watched_.end()) return;
    it->second.current = std::move(ctx);
    if (it->second.hung_up && it->second.current) it->second.current->Cancel();
  }

 private:
  static constexpr uint64_t kWakeTag = ~uint64_t{0};
  struct Watched {
    std::optional<Context> current;
    bool hung_up = false;
  };

  void Loop() {
    epoll_event events[32];
    while (!stopping_) {
      int n = ::epoll_wait(epoll_, events, 32, -1);
      for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == kWakeTag) continue;
        std::lock_guard lock(mu_);
        auto it = watched_.find(events[i].data.u64);
        if (it == watched_.end()) continue;
        it->second.hung_up = true;
        if (it->second.current) it->second.current->Cancel();
      }
    }
  }

  int epoll_ = -1;
  int wake_ = -1;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  uint64_t generation_ = 0;
  std::unordered_map<uint64_t, Watched> watched_;
  std::jthread thread_;
};

bool HeaderSafe(std::string_view s) {
  return s.find_first_of("\r\n") == std::string_view::npos && !s.empty();
}

bool ManagedHeader(std::string_view name) {
  std::string lower = ToLowerAscii(name);
  return lower == "content-length" || lower == "transfer-encoding" || lower == "connection";
}

// Writes one answer on the connection: buffered until Flush or the end, so
// an ordinary answer leaves in one send with its length; after a Flush the
// rest is chunked (or raw, when the handler announced the length).
class ConnectionWriter final : public ResponseWriter {
 public:
  ConnectionWriter(SocketStream& stream, bool head, bool keep_alive)
      : stream_(stream), head_(head), keep_alive_(keep_alive) {}

  outbound::Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  bool Write(std::string_view data) override {
    if (status_ == 0) WriteHeader(200);
    if (broken_) return false;
    if (head_) return true;
    if (!header_sent_) {
      // A big write goes out as it is, not through a copy: one as big as
      // the buffer, or a block of an answer whose length is announced
      // (there is nothing to gain by holding back its head).
      if (buffer_.empty() &&
          (data.size() >= kWriteBufferLimit ||
           (data.size() >= kDirectWriteLimit && headers_.Has("Content-Length")))) {
        return Flush() && SendBody(data);
      }
      buffer_.append(data);
      if (buffer_.size() >= kWriteBufferLimit) return Flush();
      return true;
    }
    return SendBody(data);
  }
  bool Flush() override {
    if (status_ == 0) WriteHeader(200);
    if (broken_) return false;
    if (!header_sent_) {
      std::string announced = headers_.Get("Content-Length");
      raw_ = !announced.empty();
      chunked_ = !raw_ && !head_;
      if (!SendHead(announced.empty() ? std::nullopt : std::optional<std::string>(announced))) {
        return false;
      }
      std::string pending = std::move(buffer_);
      buffer_.clear();
      return pending.empty() || SendBody(pending);
    }
    return true;
  }
  std::optional<bool> WriteFile(int fd, int64_t offset, int64_t length) override {
    if (status_ == 0) WriteHeader(200);
    if (broken_) return false;
    if (head_) return true;
    if (!header_sent_) {
      // Only an announced length lets the bytes go out as they are.
      if (!headers_.Has("Content-Length")) return std::nullopt;
      if (!Flush()) return false;
    }
    if (!raw_) return std::nullopt;
    if (length <= 0) return true;
    switch (stream_.SendFile(fd, offset, length)) {
      case SocketStream::FileSend::kSent:
        return true;
      case SocketStream::FileSend::kEnded:
        return false;
      case SocketStream::FileSend::kUnsupported:
        return std::nullopt;
      case SocketStream::FileSend::kBroken:
        break;
    }
    broken_ = true;
    return false;
  }
  int StatusCode() const override { return status_; }

  bool HeaderSent() const { return header_sent_; }
  bool Broken() const { return broken_; }
  bool KeepsAlive() const { return keep_alive_ && !broken_; }
  void ForceClose() { keep_alive_ = false; }
  // Drops an answer that was not sent yet.
  void Reset() {
    headers_ = outbound::Headers();
    status_ = 0;
    buffer_.clear();
  }

  // Ends the answer; false when the connection must close.
  bool Finish() {
    if (status_ == 0) WriteHeader(200);
    if (broken_) return false;
    if (!header_sent_) {
      return SendHead(std::to_string(buffer_.size()), buffer_);
    }
    if (chunked_) {
      if (!stream_.SendAll("0\r\n\r\n")) broken_ = true;
    }
    return !broken_;
  }

 private:
  bool SendHead(std::optional<std::string> length, std::string_view body = {}) {
    header_sent_ = true;
    std::string out = "HTTP/1.1 " + std::to_string(status_) + " ";
    out += httpstatus::HttpStatusText(status_);
    out += "\r\n";
    for (const auto& [k, v] : headers_.entries()) {
      if (!HeaderSafe(k) || v.find_first_of("\r\n") != std::string::npos || ManagedHeader(k)) {
        continue;
      }
      out += k;
      out += ": ";
      out += v;
      out += "\r\n";
    }
    bool bodiless = status_ == 204 || status_ == 304 || (status_ >= 100 && status_ < 200);
    if (!bodiless) {
      if (length) {
        out += "Content-Length: " + *length + "\r\n";
      } else if (chunked_) {
        out += "Transfer-Encoding: chunked\r\n";
      }
    }
    if (!keep_alive_) out += "Connection: close\r\n";
    out += "\r\n";
    if (!head_ && !bodiless) out.append(body);
    if (!stream_.SendAll(out)) broken_ = true;
    return !broken_;
  }
  bool SendBody(std::string_view data) {
    if (data.empty()) return true;
    bool ok;
    if (chunked_) {
      char size[24];
      int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
      std::string out(size, static_cast<size_t>(n));
      out.append(data);
      out += "\r\n";
      ok = stream_.SendAll(out);
    } else {
      ok = stream_.SendAll(data);
    }
    if (!ok) broken_ = true;
    return ok;
  }

  SocketStream& stream_;
  bool head_;
  bool keep_alive_;
  outbound::Headers headers_;
  int status_ = 0;
  std::string buffer_;
  bool header_sent_ = false;
  bool chunked_ = false;
  bool raw_ = false;
  bool broken_ = false;
};

using Parser = bhttp::request_parser<bhttp::buffer_body>;

class ParserBodyReader final : public BodyReader {
 public:
  ParserBodyReader(SocketStream& stream, beast::flat_buffer& buffer, Parser& parser,
                   bool expects_continue)
      : stream_(stream), buffer_(buffer), parser_(parser), continue_(expects_continue) {}

  Result<size_t> Read(char* out, size_t n) override {
    if (parser_.is_done() || n == 0) return size_t{0};
    if (continue_) {
      continue_ = false;
      if (!stream_.SendAll("HTTP/1.1 100 Continue\r\n\r\n")) return zolvex::Fail("http: peer gone");
    }
    for (;;) {
      parser_.get().body().data = out;
      parser_.get().body().size = n;
      beast::error_code ec;
      bhttp::read_some(stream_, buffer_, parser_, ec);
      if (ec == bhttp::error::need_buffer) ec = {};
      size_t got = n - parser_.get().body().size;
      if (ec) return zolvex::Fail("http: reading request body: " + ec.message());
      if (got > 0 || parser_.is_done()) return got;
    }
  }

 private:
  SocketStream& stream_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  bool continue_;
};

void ServeThrown(Request& request, ConnectionWriter& writer) {
  if (writer.HeaderSent()) {
    writer.ForceClose();
    return;
  }
  Error thrown = Error::New("handler threw");
  // Whatever the handler wrote is dropped; the answer is the 500 envelope.
  writer.Reset();
  FailInternal(request, writer, 500, &thrown);
}

class LocalServer final : public Server {
 public:
  LocalServer(const Handler& handler, int listen_fd, uint16_t port, std::filesystem::path unix_path,
              ServerOptions options)
      : handler_(handler),
        listen_fd_(listen_fd),
        port_(port),
        unix_path_(std::move(unix_path)),
        options_(std::move(options)),
        requests_(options_.base_context.WithCancel()) {
    drain_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (port_ != 0) outbound::OwnListenPorts().Add(port_);
    if (!unix_path_.empty()) {
      struct stat st {};
      if (::lstat(unix_path_.c_str(), &st) == 0) socket_file_ = FileId{st.st_dev, st.st_ino};
    }
    acceptor_ = std::jthread([this] { AcceptLoop(); });
  }
  ~LocalServer() override { Close(); }

  uint16_t port() const override { return port_; }

  void BeginShutdown() override {
    std::lock_guard stop(stop_mu_);
    if (!draining_) {
      draining_ = true;
      // Never read back: it stays readable for every later wait.
      uint64_t one = 1;
      (void)!::write(drain_, &one, sizeof one);
    }
    if (acceptor_.joinable()) acceptor_.join();
  }

  Status Shutdown(const Context& ctx) override {
    BeginShutdown();
    std::lock_guard stop(stop_mu_);
    {
      std::unique_lock lock(mu_);
      bool idle = ctx.Wait(cv_, lock, [&] {
        for (const auto& c : connections_) {
          if (!c.done.load()) return false;
        }
        return true;
      });
      if (!idle) {
        Status why = ctx.Err();
        if (why) return zolvex::Fail(kErrDeadlineExceeded);
        return why;
      }
    }
    JoinAll();
    return zolvex::Ok();
  }

  void Close() override {
    BeginShutdown();
    std::lock_guard stop(stop_mu_);
    requests_.Cancel();
    {
      std::lock_guard lock(mu_);
      for (auto& c : connections_) ::shutdown(c.fd, SHUT_RDWR);
    }
    JoinAll();
    RemoveSocketFile();
    if (drain_ >= 0) {
      ::close(drain_);
      drain_ = -1;
    }
  }

 private:
  struct Connection {
    int fd = -1;
    std::atomic<bool> done{false};
    std::jthread thread;
  };
  struct FileId {
    dev_t dev;
    ino_t ino;
  };

  // With the accept thread gone, only the stopping caller touches the list.
  void JoinAll() {
    std::list<Connection> all;
    {
      std::lock_guard lock(mu_);
      all.splice(all.end(), connections_);
    }
    for (auto& c : all) {
      if (c.thread.joinable()) c.thread.join();
      ::close(c.fd);
    }
  }

  void Reap() {
    std::list<Connection> ended;
    {
      std::lock_guard lock(mu_);
      for (auto it = connections_.begin(); it != connections_.end();) {
        auto next = std::next(it);
        if (it->done.load()) ended.splice(ended.end(), connections_, it);
        it = next;
      }
    }
    // Joined outside the lock, which the connections still running take
    // as they end.
    for (auto& c : ended) {
      c.thread.join();
      ::close(c.fd);
    }
  }

  // The socket file goes only while it is still the one this server bound
  // (it may have been removed and made again by another listener).
  void RemoveSocketFile() {
    if (!socket_file_) return;
    struct stat st {};
    if (::lstat(unix_path_.c_str(), &st) == 0 && st.st_dev == socket_file_->dev &&
        st.st_ino == socket_file_->ino) {
      ::unlink(unix_path_.c_str());
    }
    socket_file_.reset();
  }

  void AcceptLoop() {
    std::optional<Error> failure = AcceptUntilStopped();
    ::close(listen_fd_);
    if (port_ != 0) outbound::OwnListenPorts().Remove(port_);
    // After a failure the file stays until Close, so its removal is not
    // seen before the failure itself.
    if (!failure) RemoveSocketFile();
    if (options_.on_serve_end) options_.on_serve_end(std::move(failure));
  }

  // Waits at most `limit` for the drain signal; true when it came.
  bool DrainWithin(int limit_ms) {
    pollfd p{drain_, POLLIN, 0};
    return ::poll(&p, 1, limit_ms) == 1;
  }

  // nullopt when stopped by BeginShutdown, else why accepting broke down.
  std::optional<Error> AcceptUntilStopped() {
    for (;;) {
      pollfd p[2] = {{listen_fd_, POLLIN, 0}, {drain_, POLLIN, 0}};
      int r = ::poll(p, 2, 1000);
      if (r < 0 && errno != EINTR) return Error::Errno("http: waiting for connections");
      if (p[1].revents != 0) return std::nullopt;
      Reap();
      if (r <= 0) continue;
      if ((p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        return Error::New("http: the listening socket failed");
      }
      if ((p[0].revents & POLLIN) == 0) continue;
      sockaddr_storage addr{};
      socklen_t len = sizeof addr;
      int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
      if (fd < 0) {
        int err = errno;
        switch (err) {
          case EINTR:
          case EAGAIN:
          case ECONNABORTED:
          case EPROTO:
          case EPERM:
            continue;
          case EMFILE:
          case ENFILE:
          case ENOBUFS:
          case ENOMEM:
            // Out of descriptors or memory for now: try again shortly
            // rather than spin on a listener that stays readable.
            if (DrainWithin(100)) return std::nullopt;
            continue;
          default:
            return Error::FromErrno(err, "http: accept");
        }
      }
      std::string remote;
      std::optional<uint32_t> uid;
      if (!unix_path_.empty()) {
        ucred cred{};
        socklen_t cl = sizeof cred;
        // Another user's process never gets a byte read from it.
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cl) != 0 || cred.uid != ::geteuid()) {
          ::close(fd);
          continue;
        }
        uid = cred.uid;
        remote = "127.0.0.1:0";
      } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&addr);
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        remote = std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      }
      Connection* c = nullptr;
      {
        std::lock_guard lock(mu_);
        if (static_cast<int>(connections_.size()) >= options_.max_connections) {
          ::close(fd);
          continue;
        }
        c = &connections_.emplace_back();
        c->fd = fd;
      }
      // Made outside the lock: a thread takes a while to start, and the
      // connections ending meanwhile take the lock to say so. Only this
      // thread reaps, and the joining on a stop waits for this thread, so
      // no one joins the connection before its thread is set.
      c->thread = std::jthread([this, c, remote, uid] {
        ServeConnection(c->fd, remote, uid);
        // The peer sees the end now; the descriptor itself is closed when
        // the thread is joined, so its number cannot be reused before.
        ::shutdown(c->fd, SHUT_RDWR);
        std::lock_guard done(mu_);
        c->done = true;
        cv_.notify_all();
      });
    }
  }

  void ServeConnection(int fd, const std::string& remote, std::optional<uint32_t> uid) {
    SocketStream stream(fd, options_.idle_timeout, drain_);
    beast::flat_buffer buffer;
    uint64_t tag = watcher_.Watch(fd);
    struct Unwatch {
      HangupWatcher& watcher;
      int fd;
      uint64_t tag;
      ~Unwatch() { watcher.Unwatch(fd, tag); }
    } unwatch{watcher_, fd, tag};
    for (;;) {
      // A connection waiting for its next request ends with the shutdown;
      // one whose request has begun is served to the end.
      stream.SetIdle(buffer.size() == 0);
      if (buffer.size() == 0 && draining_) return;
      Parser parser;
      parser.header_limit(static_cast<uint32_t>(options_.header_limit));
      parser.body_limit(boost::none);
      beast::error_code ec;
      bhttp::read_header(stream, buffer, parser, ec);
      stream.SetIdle(false);
      if (ec) {
        if (ec == bhttp::error::header_limit) {
          (void)stream.SendAll(
              "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\n"
              "Connection: close\r\n\r\n");
        } else if (ec != bhttp::error::end_of_stream && ec != asio::error::eof &&
                   ec != beast::error::timeout && buffer.size() > 0) {
          (void)stream.SendAll(
              "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        }
        return;
      }
      auto& head = parser.get();
      Request request;
      request.method = std::string(head.method_string());
      request.remote_addr = remote;
      request.peer_uid = uid;
      for (const auto& field : head) {
        request.headers.Add(std::string(field.name_string()), std::string(field.value()));
      }
      if (auto n = parser.content_length()) request.content_length = static_cast<int64_t>(*n);
      bool expects_continue = ToLowerAscii(Trim(request.headers.Get("Expect"))) == "100-continue";
      ParserBodyReader body(stream, buffer, parser, expects_continue);
      request.body = &body;
      Context ctx = requests_.WithCancel();
      request.ctx = ctx;
      ConnectionWriter writer(stream, request.method == "HEAD", head.keep_alive());
      bool target_ok = SetRequestTarget(request, std::string_view(head.target()));
      watcher_.SetCurrent(tag, ctx);
      if (!target_ok) {
        Fail(request, writer, 400);
      } else {
        try {
          handler_.Serve(request, writer);
        } catch (...) {
          ServeThrown(request, writer);
        }
      }
      watcher_.SetCurrent(tag, std::nullopt);
      ctx.Cancel();
      // A body the handler left unread would be taken for the next request.
      if (!parser.is_done()) writer.ForceClose();
      // During a shutdown the answer says the connection ends with it.
      if (draining_) writer.ForceClose();
      if (!writer.Finish() || !writer.KeepsAlive()) return;
    }
  }

  const Handler& handler_;
  int listen_fd_;
  uint16_t port_;
  std::filesystem::path unix_path_;
  ServerOptions options_;
  Context requests_;
  std::optional<FileId> socket_file_;
  int drain_ = -1;
  HangupWatcher watcher_;
  std::mutex stop_mu_;
  std::atomic<bool> draining_{false};
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::list<Connection> connections_;
  std::jthread acceptor_;
};

}  // namespace

Result<std::unique_ptr<Server>> Server::ListenTcp(const Handler& handler, uint16_t port,
                                                  ServerOptions options) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return zolvex::Fail(Error::Errno("http: socket"));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    Error e = Error::Errno("http: listen on 127.0.0.1:" + std::to_string(port));
    ::close(fd);
    return zolvex::Fail(e);
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return std::unique_ptr<Server>(
      new LocalServer(handler, fd, ntohs(addr.sin_port), {}, std::move(options)));
}

Result<std::unique_ptr<Server>> Server::ListenUnix(const Handler& handler,
                                                   const std::filesystem::path& path,
                                                   ServerOptions options) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string text = path.string();
  if (text.empty() || text.size() >= sizeof addr.sun_path) {
    return zolvex::Fail("http: socket path too long: " + text);
  }
  std::filesystem::path dir = path.parent_path();
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return zolvex::Fail(Error::Errno("http: socket folder " + dir.string()));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return zolvex::Fail("http: socket folder is not a folder of this user: " + dir.string());
  }
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return zolvex::Fail(Error::Errno("http: socket folder " + dir.string()));
  }
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return zolvex::Fail("http: not a socket: " + text);
    // Only a socket nobody answers on is stale; a live one belongs to
    // another server and stays.
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool live =
        probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (probe >= 0) ::close(probe);
    if (live) return zolvex::Fail(Error::FromErrno(EADDRINUSE, "http: listen on " + text));
    ::unlink(path.c_str());
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return zolvex::Fail(Error::Errno("http: socket"));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 128) != 0) {
    Error e = Error::Errno("http: listen on " + text);
    ::close(fd);
    return zolvex::Fail(e);
  }
  return std::unique_ptr<Server>(new LocalServer(handler, fd, 0, path, std::move(options)));
}

}  // namespace zolvex::http
