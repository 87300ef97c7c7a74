#include "system/http/server.h"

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
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/httpstatus/status_text.h"
#include "base/kernel/text.h"
#include "system/http/envelope.h"
#include "system/http/in_process.h"
#include "system/outbound/transport.h"

namespace zolvex::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace asio = boost::asio;

constexpr size_t kWriteBufferLimit = 256 * 1024;
constexpr size_t kDirectWriteLimit = 64 * 1024;

// An answer given before the request's body was read (a body over its cap)
// reaches the client only if the connection does not end while that body
// still arrives: the kernel answers unread bytes at close with a reset,
// which can throw the answer away in the client's buffers before it is
// read. The write side ends first, and what still arrives is read and
// dropped for up to two seconds and 8 MiB.
void DrainUnreadBody(int fd) {
  ::shutdown(fd, SHUT_WR);
  constexpr auto kLinger = std::chrono::seconds(2);
  constexpr size_t kMostDropped = 8u << 20;
  const auto deadline = std::chrono::steady_clock::now() + kLinger;
  std::vector<char> buf(16 * 1024);
  size_t dropped = 0;
  while (dropped < kMostDropped) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return;
    dropped += static_cast<size_t>(n);
  }
}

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
  // `detacher` makes the detached body of this answer, sent chunked or,
  // when the length was announced, as it is.
  using Detacher = std::function<std::shared_ptr<DetachedBody>(bool chunked)>;
  ConnectionWriter(SocketStream& stream, bool head, bool keep_alive, Detacher detacher)
      : stream_(stream), head_(head), keep_alive_(keep_alive), detacher_(std::move(detacher)) {}

  outbound::Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  bool Write(std::string_view data) override {
    if (status_ == 0) WriteHeader(200);
    if (broken_ || detached_) return false;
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
    if (broken_ || detached_) return false;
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
    if (broken_ || detached_) return false;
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
  std::shared_ptr<DetachedBody> Detach() override {
    if (status_ == 0) WriteHeader(200);
    if (broken_ || detached_ || head_ || !detacher_ || Bodiless()) return nullptr;
    if (!Flush()) return nullptr;
    auto body = detacher_(chunked_);
    detached_ = body != nullptr;
    return body;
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
    bool bodiless = Bodiless();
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
  bool Bodiless() const {
    return status_ == 204 || status_ == 304 || (status_ >= 100 && status_ < 200);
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
  Detacher detacher_;
  bool detached_ = false;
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

// Runs handlers. A job goes to an idle worker, or to a new one when all are
// busy, so a handler that blocks (a long upload, a relayed stream) never
// holds up another request; a worker idle for kWorkerLinger ends unless it
// is one of the kSpareWorkers kept for the next burst. The linger outlasts
// the pauses between an outside agent's bursts of calls, so a burst finds
// its workers running rather than starting one thread after the other on
// the event loop. A worker that a job held past kLongJob (an event stream,
// a relayed turn, an upload), or whose job says its peer went before the
// answer ended (a page that closed its stream), was started for that job,
// not for a burst: it ends as soon as the job is over when nothing waits,
// so pages that opened streams and went leave no threads behind.
class WorkerPool {
 public:
  WorkerPool() = default;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool() { Join(); }

  // `job` answers true when its worker need not stay for the next burst.
  void Run(std::function<bool()> job) {
    std::lock_guard lock(mu_);
    ReapLocked();
    jobs_.push_back(std::move(job));
    if (jobs_.size() <= idle_) {
      cv_.notify_one();
      return;
    }
    try {
      auto it = threads_.emplace(threads_.end());
      *it = std::thread([this, it] { Work(it); });
    } catch (...) {
      threads_.pop_back();
      jobs_.pop_back();
      throw;
    }
  }

  // Runs what is queued, then ends every worker.
  void Join() {
    std::list<std::thread> all;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      cv_.notify_all();
      all.splice(all.end(), threads_);
      ended_.clear();
    }
    for (auto& t : all) t.join();
  }

 private:
  static constexpr size_t kSpareWorkers = 2;
  static constexpr std::chrono::seconds kWorkerLinger{60};
  static constexpr std::chrono::seconds kLongJob{1};

  void Work(std::list<std::thread>::iterator self) {
    std::unique_lock lock(mu_);
    for (;;) {
      while (jobs_.empty() && !stopping_) {
        ++idle_;
        bool woken = cv_.wait_for(lock, kWorkerLinger, [&] { return !jobs_.empty() || stopping_; });
        --idle_;
        if (!woken && idle_ >= kSpareWorkers) {
          // Joined by the next Run (or Join), which finds it here.
          ended_.push_back(self);
          return;
        }
      }
      if (jobs_.empty()) return;  // stopping
      std::function<bool()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      const auto started = std::chrono::steady_clock::now();
      const bool let_go = job() || std::chrono::steady_clock::now() - started > kLongJob;
      job = nullptr;
      lock.lock();
      if (let_go && jobs_.empty() && !stopping_) {
        ended_.push_back(self);
        return;
      }
    }
  }

  void ReapLocked() {
    for (auto it : ended_) {
      it->join();
      threads_.erase(it);
    }
    ended_.clear();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<bool()>> jobs_;
  size_t idle_ = 0;
  bool stopping_ = false;
  std::list<std::thread> threads_;
  std::vector<std::list<std::thread>::iterator> ended_;
};

// How long a worker keeps a connection after an answer for a client that
// sends its next request straight away (a page loading, a benchmark);
// past that the event loop waits for it.
constexpr int kHoldAfterAnswerMs = 2;
// How long a worker waits for the first request of a new connection, which
// a client sends as soon as it has connected; past that the event loop
// waits for it. A burst of new connections is then read by as many
// workers at once, not handed over by the loop one at a time.
constexpr int kHoldNewConnectionMs = 100;
// A detached answer whose peer leaves this much unsent ends.
constexpr size_t kDetachedBacklogLimit = 1024 * 1024;

// Connections wait on one event loop thread per server (Boost.Asio):
// accepting, the idle wait between requests with its time limit, and the
// sending of detached answers. A request, from its first byte to the end of
// its answer, runs on a worker of the pool with the blocking socket code
// above, so handlers keep their plain shape; its connection then goes back
// to the loop, or is closed by the worker when it ends. A new connection
// is handed to a worker as it is accepted, so the loop does not hand over
// each request of a burst of new connections one after the other. An idle
// connection or an open event stream costs no thread.
class LocalServer final : public Server {
 public:
  LocalServer(const Handler& handler, int listen_fd, uint16_t port, std::filesystem::path unix_path,
              ServerOptions options)
      : handler_(handler),
        listen_fd_(listen_fd),
        port_(port),
        unix_path_(std::move(unix_path)),
        options_(std::move(options)),
        requests_(options_.base_context.WithCancel()),
        work_(io_.get_executor()),
        listener_(io_),
        retry_(io_) {
    drain_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (port_ != 0) outbound::OwnListenPorts().Add(port_);
    if (!unix_path_.empty()) {
      struct stat st {};
      if (::lstat(unix_path_.c_str(), &st) == 0) socket_file_ = FileId{st.st_dev, st.st_ino};
    }
    ::fcntl(listen_fd_, F_SETFL, ::fcntl(listen_fd_, F_GETFL) | O_NONBLOCK);
    listener_.assign(listen_fd_);
    ArmAccept();
    loop_ = std::thread([this] { io_.run(); });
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
    OnLoop([this] {
      StopAccepting(std::nullopt);
      for (auto& c : Snapshot()) {
        if (c->waiting) CloseConnection(c);
      }
    });
  }

  Status Shutdown(const Context& ctx) override {
    BeginShutdown();
    std::lock_guard stop(stop_mu_);
    std::unique_lock lock(mu_);
    bool idle = ctx.Wait(cv_, lock, [&] { return connections_.empty(); });
    if (!idle) {
      Status why = ctx.Err();
      if (why) return zolvex::Fail(kErrDeadlineExceeded);
      return why;
    }
    return zolvex::Ok();
  }

  void Close() override {
    BeginShutdown();
    std::lock_guard stop(stop_mu_);
    if (closed_) return;
    closed_ = true;
    // The sockets go first, so a request that its cancellation wakes
    // sends nothing more.
    OnLoop([this] {
      for (auto& c : Snapshot()) {
        if (c->stream) {
          c->stream->Abort();
        } else if (c->waiting) {
          CloseConnection(c);
        } else {
          // A worker has it: its reads and writes fail from now on.
          std::lock_guard fd_lock(c->fd_mu);
          if (!c->fd_closed) ::shutdown(c->fd, SHUT_RDWR);
        }
      }
    });
    requests_.Cancel();
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return connections_.empty(); });
    }
    work_.reset();
    io_.stop();
    if (loop_.joinable()) loop_.join();
    pool_.Join();
    RemoveSocketFile();
    if (drain_ >= 0) {
      ::close(drain_);
      drain_ = -1;
    }
  }

 private:
  class Stream;
  struct Connection {
    Connection(asio::io_context& io, int native) : fd(native), socket(io), timer(io) {}
    int fd;
    asio::generic::stream_protocol::socket socket;
    asio::steady_timer timer;
    beast::flat_buffer buffer;
    std::string remote;
    std::optional<uint32_t> uid;
    uint64_t tag = 0;
    // Held while a worker closes the descriptor, and by Close to shut a
    // worker's connection down, so neither reaches a number reused since.
    std::mutex fd_mu;
    bool fd_closed = false;
    // The rest is the loop's.
    bool waiting = false;
    uint64_t wait_round = 0;
    bool closed = false;
    std::shared_ptr<Stream> stream;
  };
  using ConnectionPtr = std::shared_ptr<Connection>;
  struct FileId {
    dev_t dev;
    ino_t ino;
  };

  // A detached answer: what handlers send is queued under the lock and
  // written by the loop; its end hands the connection back to the loop, or
  // closes it.
  class Stream final : public DetachedBody, public std::enable_shared_from_this<Stream> {
   public:
    Stream(LocalServer& server, ConnectionPtr conn, Context ctx, bool chunked)
        : server_(server), conn_(std::move(conn)), ctx_(std::move(ctx)), chunked_(chunked) {}

    bool Send(std::string_view data) override {
      std::lock_guard lock(mu_);
      // A peer that hung up ends the answer's context before the loop gets
      // to abort the stream: nothing is taken after either.
      if (over_ || ending_ || ctx_.Done()) return false;
      if (data.empty()) return true;
      if (chunked_) {
        char size[24];
        int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
        pending_.append(size, static_cast<size_t>(n));
        pending_.append(data);
        pending_ += "\r\n";
      } else {
        pending_.append(data);
      }
      if (pending_.size() > kDetachedBacklogLimit) {
        PostAbortLocked();
        return false;
      }
      ScheduleLocked();
      return true;
    }

    void End() override {
      std::lock_guard lock(mu_);
      if (over_ || ending_) return;
      ending_ = true;
      if (chunked_) pending_ += "0\r\n\r\n";
      ScheduleLocked();
    }

    // On the loop, once the handler has returned.
    void Start(bool keep_alive) {
      keep_alive_ = keep_alive;
      {
        std::lock_guard lock(mu_);
        started_ = true;
        scheduled_ = true;
      }
      // Whatever ends the request's context ends the answer: the peer
      // hanging up, Close, the server's base context.
      on_stop_.emplace(ctx_.StopToken(), [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
          std::lock_guard lock(self->mu_);
          self->PostAbortLocked();
        }
      });
      Kick();
    }

    // On the loop: drops the answer and its connection.
    void Abort() {
      if (finished_) return;
      finished_ = true;
      {
        std::lock_guard lock(mu_);
        over_ = true;
      }
      auto self = shared_from_this();
      // A body kept by a handler past the server must not keep the
      // connection, whose parts belong to the server's loop.
      ConnectionPtr conn = std::move(conn_);
      conn->stream.reset();
      server_.watcher_.SetCurrent(conn->tag, std::nullopt);
      ctx_.Cancel();
      server_.CloseConnection(conn);
    }

   private:
    // Under mu_: a send or the end is written once the loop gets to it.
    void ScheduleLocked() {
      if (!started_ || scheduled_) return;
      scheduled_ = true;
      asio::post(server_.io_, [self = shared_from_this()] { self->Kick(); });
    }
    void PostAbortLocked() {
      if (over_) return;
      over_ = true;
      asio::post(server_.io_, [self = shared_from_this()] { self->Abort(); });
    }

    void Kick() {
      if (finished_ || writing_) return;
      bool end;
      {
        std::lock_guard lock(mu_);
        scheduled_ = false;
        out_ = std::move(pending_);
        pending_.clear();
        end = ending_;
      }
      if (out_.empty()) {
        if (end) Complete();
        return;
      }
      writing_ = true;
      uint64_t round = ++write_round_;
      auto self = shared_from_this();
      conn_->timer.expires_after(server_.options_.idle_timeout);
      conn_->timer.async_wait([self, round](const beast::error_code& ec) {
        // A peer that takes nothing for the idle time is gone.
        if (!ec && self->writing_ && self->write_round_ == round) self->Abort();
      });
      asio::async_write(conn_->socket, asio::buffer(out_),
                        [self](const beast::error_code& ec, size_t) {
                          self->writing_ = false;
                          if (self->finished_) return;
                          self->conn_->timer.cancel();
                          if (ec) return self->Abort();
                          self->out_.clear();
                          self->Kick();
                        });
    }

    // The answer ended and went out whole.
    void Complete() {
      finished_ = true;
      {
        std::lock_guard lock(mu_);
        over_ = true;
      }
      auto self = shared_from_this();
      ConnectionPtr conn = std::move(conn_);
      conn->stream.reset();
      server_.watcher_.SetCurrent(conn->tag, std::nullopt);
      ctx_.Cancel();
      if (keep_alive_ && !server_.draining_) {
        server_.WaitForRequest(conn);
      } else {
        server_.CloseConnection(conn);
      }
    }

    LocalServer& server_;
    ConnectionPtr conn_;
    Context ctx_;
    const bool chunked_;
    std::mutex mu_;
    std::string pending_;
    bool started_ = false;
    bool scheduled_ = false;
    bool ending_ = false;
    bool over_ = false;
    // The loop's.
    bool keep_alive_ = false;
    std::string out_;
    bool writing_ = false;
    uint64_t write_round_ = 0;
    bool finished_ = false;
    std::optional<std::stop_callback<std::function<void()>>> on_stop_;
  };

  enum class Next { kWait, kClose, kDetached };
  struct Served {
    Next next = Next::kClose;
    std::shared_ptr<Stream> stream;
    bool keep_alive = false;
    // Of the idle time, what the worker already waited (kWait).
    std::chrono::milliseconds waited{0};
    // The peer hung up while a handler still answered it.
    bool peer_left = false;
  };

  // Runs `work` on the loop and waits for it (at once when called there).
  void OnLoop(std::function<void()> work) {
    if (!loop_.joinable() || io_.stopped()) return;
    if (io_.get_executor().running_in_this_thread()) {
      work();
      return;
    }
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    asio::post(io_, [&] {
      work();
      std::lock_guard lock(mu);
      done = true;
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
  }

  std::vector<ConnectionPtr> Snapshot() {
    std::lock_guard lock(mu_);
    std::vector<ConnectionPtr> all;
    all.reserve(connections_.size());
    for (const auto& [_, c] : connections_) all.push_back(c);
    return all;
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

  // On the loop from here on, unless said otherwise.

  void StopAccepting(std::optional<Error> failure) {
    if (!accepting_) return;
    accepting_ = false;
    beast::error_code ignored;
    retry_.cancel();
    listener_.close(ignored);
    if (port_ != 0) outbound::OwnListenPorts().Remove(port_);
    // After a failure the file stays until Close, so its removal is not
    // seen before the failure itself.
    if (!failure) RemoveSocketFile();
    if (options_.on_serve_end) options_.on_serve_end(std::move(failure));
  }

  void ArmAccept() {
    listener_.async_wait(asio::posix::descriptor_base::wait_read,
                         [this](const beast::error_code& ec) { OnListenerReady(ec); });
  }

  void OnListenerReady(const beast::error_code& ec) {
    if (!accepting_ || ec == asio::error::operation_aborted) return;
    if (ec) {
      return StopAccepting(Error::FromErrno(ec.value(), "http: waiting for connections"));
    }
    pollfd p{listen_fd_, POLLIN, 0};
    (void)::poll(&p, 1, 0);
    if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      return StopAccepting(Error::New("http: the listening socket failed"));
    }
    // A few at a time, so a flood of connections does not starve the rest
    // of the loop.
    for (int i = 0; i < 64; ++i) {
      sockaddr_storage addr{};
      socklen_t len = sizeof addr;
      int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len,
                         SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        Admit(fd, addr);
        continue;
      }
      int err = errno;
      switch (err) {
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
          continue;
        case EAGAIN:
          return ArmAccept();
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
          // Out of descriptors or memory for now: try again shortly
          // rather than spin on a listener that stays readable.
          retry_.expires_after(std::chrono::milliseconds(100));
          retry_.async_wait([this](const beast::error_code& e) {
            if (!e && accepting_) ArmAccept();
          });
          return;
        default:
          return StopAccepting(Error::FromErrno(err, "http: accept"));
      }
    }
    ArmAccept();
  }

  void Admit(int fd, const sockaddr_storage& addr) {
    std::string remote;
    std::optional<uint32_t> uid;
    if (!unix_path_.empty()) {
      ucred cred{};
      socklen_t cl = sizeof cred;
      // Another user's process never gets a byte read from it.
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cl) != 0 || cred.uid != ::geteuid()) {
        ::close(fd);
        return;
      }
      uid = cred.uid;
      remote = "127.0.0.1:0";
    } else {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      remote = std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ConnectionPtr c;
    {
      std::lock_guard lock(mu_);
      if (static_cast<int>(connections_.size()) >= options_.max_connections) {
        ::close(fd);
        return;
      }
      c = std::make_shared<Connection>(io_, fd);
      connections_.emplace(c.get(), c);
    }
    c->remote = std::move(remote);
    c->uid = uid;
    c->tag = watcher_.Watch(fd);
    if (draining_) return CloseConnection(c);
    Dispatch(c, true);
  }

  // Waits for the next request's first byte, for the idle time at most
  // (less what a worker waited already).
  void WaitForRequest(const ConnectionPtr& c,
                      std::chrono::milliseconds waited = std::chrono::milliseconds(0)) {
    if (c->closed) return;
    // A connection waiting for its next request ends with the shutdown.
    if (draining_) return CloseConnection(c);
    if (c->buffer.size() > 0) return Dispatch(c);
    (void)Register(c);
    c->waiting = true;
    uint64_t round = ++c->wait_round;
    c->timer.expires_after(std::max(options_.idle_timeout - waited, std::chrono::milliseconds(0)));
    c->timer.async_wait([this, c, round](const beast::error_code& ec) {
      if (ec || !c->waiting || c->wait_round != round) return;
      CloseConnection(c);
    });
    c->socket.async_wait(asio::socket_base::wait_read,
                         [this, c, round](const beast::error_code& ec) {
                           if (!c->waiting || c->wait_round != round) return;
                           c->waiting = false;
                           c->timer.cancel();
                           if (ec) return CloseConnection(c);
                           Dispatch(c);
                         });
  }

  // Hands the connection to a worker; a new one (`fresh`) is handed over
  // before its first request has arrived.
  void Dispatch(const ConnectionPtr& c, bool fresh = false) {
    c->waiting = false;
    Unregister(c);
    try {
      pool_.Run([this, c, fresh] {
        Served served = ServeRequests(c, fresh);
        const bool left = served.peer_left;
        // A connection that ends is closed here, not queued behind the
        // loop's other work.
        if (served.next == Next::kClose) {
          CloseServed(c);
          return left;
        }
        asio::post(io_, [this, c, served = std::move(served)] {
          switch (served.next) {
            case Next::kWait:
              return WaitForRequest(c, served.waited);
            case Next::kClose:
              return CloseConnection(c);
            case Next::kDetached:
              (void)Register(c);
              c->stream = served.stream;
              return served.stream->Start(served.keep_alive);
          }
        });
        return left;
      });
    } catch (...) {
      // No thread to serve it: the client sees the connection end.
      CloseConnection(c);
    }
  }

  // A connection's socket is in the loop's event set only while the loop
  // waits on it or writes its detached answer. The loop watches a socket
  // edge-triggered for as long as it is in the set, so a request that
  // arrives while a worker has the connection would wake the loop for
  // nothing, once a request. An assignment that fails leaves the socket
  // closed, and the wait or write on it then ends the connection.
  bool Register(const ConnectionPtr& c) {
    if (c->socket.is_open()) return true;
    beast::error_code ec;
    if (unix_path_.empty()) {
      c->socket.assign(asio::generic::stream_protocol(AF_INET, IPPROTO_TCP), c->fd, ec);
    } else {
      c->socket.assign(asio::generic::stream_protocol(AF_UNIX, 0), c->fd, ec);
    }
    return !ec;
  }
  void Unregister(const ConnectionPtr& c) {
    if (!c->socket.is_open()) return;
    beast::error_code ignored;
    (void)c->socket.release(ignored);
  }

  void CloseConnection(const ConnectionPtr& c) {
    if (c->closed) return;
    c->closed = true;
    c->waiting = false;
    // The peer sees the end now.
    ::shutdown(c->fd, SHUT_RDWR);
    watcher_.Unwatch(c->fd, c->tag);
    beast::error_code ignored;
    c->timer.cancel();
    if (c->socket.is_open()) {
      c->socket.close(ignored);
    } else {
      ::close(c->fd);
    }
    std::lock_guard lock(mu_);
    connections_.erase(c.get());
    cv_.notify_all();
  }

  // On the worker that served its last request: the loop has no part in
  // the connection any more (not in its event set, no wait or stream).
  void CloseServed(const ConnectionPtr& c) {
    c->closed = true;
    ::shutdown(c->fd, SHUT_RDWR);
    watcher_.Unwatch(c->fd, c->tag);
    {
      std::lock_guard fd_lock(c->fd_mu);
      c->fd_closed = true;
      ::close(c->fd);
    }
    std::lock_guard lock(mu_);
    connections_.erase(c.get());
    cv_.notify_all();
  }

  // On a worker: the requests of the connection until it is idle, closes
  // or its answer is detached.
  Served ServeRequests(const ConnectionPtr& conn, bool fresh) {
    Connection& c = *conn;
    SocketStream stream(c.fd, options_.idle_timeout, drain_);
    beast::flat_buffer& buffer = c.buffer;
    bool left = false;
    const Served closed_by_peer{.peer_left = true};
    for (;; fresh = false) {
      if (buffer.size() == 0) {
        if (draining_) return left ? closed_by_peer : Served{};
        // A shutdown ends the longer wait for a new connection's first
        // request; the short one after an answer just runs out.
        pollfd p[2] = {{c.fd, POLLIN, 0}, {drain_, POLLIN, 0}};
        const int hold = fresh ? static_cast<int>(std::min<int64_t>(kHoldNewConnectionMs,
                                                                    options_.idle_timeout.count()))
                               : kHoldAfterAnswerMs;
        int ready;
        do {
          ready = ::poll(p, fresh ? 2 : 1, hold);
        } while (ready < 0 && errno == EINTR);
        if (ready <= 0) {
          return {Next::kWait, nullptr, false, std::chrono::milliseconds(hold), left};
        }
        if (p[0].revents == 0) return left ? closed_by_peer : Served{};
      }
      // One whose request has begun is served to the end.
      stream.SetIdle(buffer.size() == 0);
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
        return left ? closed_by_peer : Served{};
      }
      auto& head = parser.get();
      Request request;
      request.method = std::string(head.method_string());
      request.remote_addr = c.remote;
      request.peer_uid = c.uid;
      for (const auto& field : head) {
        request.headers.Add(std::string(field.name_string()), std::string(field.value()));
      }
      if (auto n = parser.content_length()) request.content_length = static_cast<int64_t>(*n);
      bool expects_continue = ToLowerAscii(Trim(request.headers.Get("Expect"))) == "100-continue";
      ParserBodyReader body(stream, buffer, parser, expects_continue);
      request.body = &body;
      Context ctx = requests_.WithCancel();
      request.ctx = ctx;
      std::shared_ptr<Stream> detached;
      ConnectionWriter writer(stream, request.method == "HEAD", head.keep_alive(),
                              [&](bool chunked) -> std::shared_ptr<DetachedBody> {
                                detached = std::make_shared<Stream>(*this, conn, ctx, chunked);
                                return detached;
                              });
      bool target_ok = SetRequestTarget(request, std::string_view(head.target()));
      watcher_.SetCurrent(c.tag, ctx);
      if (!target_ok) {
        Fail(request, writer, 400);
      } else {
        try {
          handler_.Serve(request, writer);
        } catch (...) {
          if (!detached) ServeThrown(request, writer);
        }
      }
      // A body the handler left unread would be taken for the next request.
      const bool unread = !parser.is_done();
      if (unread) writer.ForceClose();
      // During a shutdown the answer says the connection ends with it.
      if (draining_) writer.ForceClose();
      if (detached) return {Next::kDetached, std::move(detached), writer.KeepsAlive()};
      // Cancelled before its end: the peer hung up (or the server stops).
      left = left || ctx.Done();
      watcher_.SetCurrent(c.tag, std::nullopt);
      // The contexts the handler derived from the request's end with it.
      // Let go of here, they leave the cancel no stop callbacks to run
      // (each run is a call into the kernel).
      request.ctx = ctx;
      ctx.Cancel();
      const bool finished = writer.Finish();
      if (!finished || !writer.KeepsAlive()) {
        if (finished && unread && !draining_) DrainUnreadBody(c.fd);
        return left ? closed_by_peer : Served{};
      }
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
  bool closed_ = false;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::unordered_map<Connection*, ConnectionPtr> connections_;
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::posix::stream_descriptor listener_;
  asio::steady_timer retry_;
  bool accepting_ = true;
  WorkerPool pool_;
  std::thread loop_;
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
