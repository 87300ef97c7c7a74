/*
 * Accepts connections on one thread and serves each on its own, where a loop reads a request,
 * records it, calls the handler and sends the scripted response. One mutex guards the handlers,
 * the recorded requests, the TLS context and the connection tables; it is not held while a handler
 * runs or while bytes move. A connection's thread alone closes its socket, and Stop only shuts the
 * socket down to wake that thread. Reader and SendAll hide whether the connection is plain or TLS.
 */
#include "base/testing/fake_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/httpstatus/status_text.h"
#include "base/testing/test_certificate.h"

namespace zolvex::testing {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The cast is needed because tolower is undefined for negative char values.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Reason(int status) {
  std::string_view text = httpstatus::HttpStatusText(status);
  // An unknown status still gets a reason phrase, so the status line stays complete.
  return text.empty() ? "Status" : text;
}

bool SendAll(int fd, SSL* ssl, std::string_view data) {
  while (!data.empty()) {
    if (ssl != nullptr) {
      // SSL_write takes an int length, so large data goes out in pieces of at most 1 MiB.
      int n = SSL_write(ssl, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// "hello" becomes "5\r\nhello\r\n". Empty data would become "0\r\n\r\n", the end of the whole
// body, so callers must not pass it.
std::string ChunkOf(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof(size), "%zx\r\n", data.size());
  return std::string(size) + std::string(data) + "\r\n";
}

// Reads from a connection with a small buffer of what came early.
class Reader {
 public:
  Reader(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}

  // Up to and including "\r\n\r\n"; nullopt when the peer is gone.
  std::optional<std::string> Head() {
    while (true) {
      size_t end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string head = buf_.substr(0, end + 4);
        buf_.erase(0, end + 4);
        return head;
      }
      // A head that has no end after more than 1 MiB is treated like a lost peer, which bounds the
      // buffer.
      if (buf_.size() > (1 << 20) || !Fill()) return std::nullopt;
    }
  }

  // Bytes beyond n stay in buf_ for the next call, which is how a request sent early by the client
  // survives between reads.
  std::optional<std::string> Exactly(size_t n) {
    while (buf_.size() < n) {
      if (!Fill()) return std::nullopt;
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }

  std::optional<std::string> Line() {
    while (true) {
      size_t end = buf_.find("\r\n");
      if (end != std::string::npos) {
        std::string line = buf_.substr(0, end);
        buf_.erase(0, end + 2);
        return line;
      }
      if (!Fill()) return std::nullopt;
    }
  }

 private:
  // Blocks until at least one byte is added; false means end of input or an error. Stop's shutdown
  // of the socket is what releases a thread waiting here.
  bool Fill() {
    char tmp[65536];
    if (ssl_ != nullptr) {
      int n = SSL_read(ssl_, tmp, sizeof(tmp));
      if (n <= 0) return false;
      buf_.append(tmp, static_cast<size_t>(n));
      return true;
    }
    while (true) {
      ssize_t n = ::recv(fd_, tmp, sizeof(tmp), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf_.append(tmp, static_cast<size_t>(n));
      return true;
    }
  }

  // Both handles are borrowed; Serve frees the SSL and closes the descriptor.
  int fd_;
  SSL* ssl_;
  std::string buf_;
};

// Records the client's ALPN offer (into the connection's list, the SSL's
// app data) and picks HTTP/1.1, the only protocol this server speaks.
int SelectAlpn(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  auto* offered = static_cast<std::vector<std::string>*>(SSL_get_app_data(ssl));
  int result = SSL_TLSEXT_ERR_NOACK;
  // Each entry is a length byte and a name. For 2 "h2" 8 "http/1.1", i goes 0, 3, 12. The loop
  // goes on after a match so that the full offer is recorded.
  for (unsigned int i = 0; i < inlen;) {
    unsigned int n = in[i];
    // A length that runs past the end of the list stops the parse before anything is read out of
    // bounds.
    if (i + 1 + n > inlen) break;
    std::string proto(reinterpret_cast<const char*>(in + i + 1), n);
    if (proto == "http/1.1") {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(n);
      result = SSL_TLSEXT_ERR_OK;
    }
    if (offered) offered->push_back(std::move(proto));
    i += 1 + n;
  }
  return result;
}

std::optional<std::string> ReadChunkedBody(Reader& reader) {
  std::string body;
  while (true) {
    auto line = reader.Line();
    if (!line) return std::nullopt;
    // The size is hexadecimal, so "1a" means 26 bytes; parsing stops at a chunk extension such as
    // ";x=1".
    size_t size = std::strtoul(line->c_str(), nullptr, 16);
    if (size == 0) {
      while (true) {  // trailers up to the empty line
        auto trailer = reader.Line();
        if (!trailer) return std::nullopt;
        if (trailer->empty()) return body;
      }
    }
    // The two extra bytes are the line break after the data. They must be consumed here, or the
    // next size line would read as empty; the append leaves them out.
    auto data = reader.Exactly(size + 2);
    if (!data) return std::nullopt;
    body.append(*data, 0, size);
  }
}

}  // namespace

std::string FakeRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

bool FakeRequest::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return EqualFold(h.first, name); });
}

bool ResponseWriter::Write(std::string_view data) {
  if (stop_.stop_requested()) return false;
  // An empty write must send nothing, as a chunk of size 0 would end the body early.
  if (data.empty()) return true;
  // The temporary string behind the view lives until the end of this full expression, so it
  // outlasts SendAll.
  return SendAll(fd_, ssl_, chunked_ ? std::string_view(ChunkOf(data)) : data);
}

FakeResponse FakeResponse::Text(int status, std::string body) {
  FakeResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", "text/plain");
  return r;
}

FakeResponse FakeResponse::Redirect(int status, std::string location) {
  FakeResponse r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

FakeHttpServer::FakeHttpServer() : FakeHttpServer("127.0.0.1") {}

FakeHttpServer::FakeHttpServer(std::string bind_address)
    : FakeHttpServer(std::move(bind_address), 0) {}

// On each failure listen_fd_ stays -1 and no thread starts, which is what ok() reports. A colon in
// the address selects IPv6.
FakeHttpServer::FakeHttpServer(std::string bind_address, uint16_t port)
    : address_(std::move(bind_address)) {
  bool v6 = address_.find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // Address reuse lets a fixed port be bound again while old connections on it linger in
  // TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    if (inet_pton(AF_INET6, address_.c_str(), &a->sin6_addr) != 1) {
      ::close(fd);
      return;
    }
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    if (inet_pton(AF_INET, address_.c_str(), &a->sin_addr) != 1) {
      ::close(fd);
      return;
    }
    len = sizeof(sockaddr_in);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 128) != 0 ||
      ::pipe2(wake_fds_, O_CLOEXEC) != 0) {
    ::close(fd);
    return;
  }
  // With port 0 the system picks the port, so the real one is read back from the socket.
  len = sizeof(ss);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                   : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  // Set before the accept thread starts, because AcceptLoop reads it without the lock.
  listen_fd_ = fd;
  acceptor_ = std::jthread([this](std::stop_token stop) { AcceptLoop(stop); });
}

FakeHttpServer::~FakeHttpServer() {
  Stop();
  // Freed after Stop has joined the connection threads, which create their SSL objects from it.
  if (tls_ != nullptr) SSL_CTX_free(tls_);
}

bool FakeHttpServer::EnableTls(const std::string& cert_file, const std::string& key_file) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return false;
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    SSL_CTX_free(ctx);
    return false;
  }
  SSL_CTX_set_alpn_select_cb(ctx, SelectAlpn, nullptr);
  // The new context is swapped in only once both files have loaded, so a failed call leaves the
  // server as it was.
  std::lock_guard lock(mu_);
  // Open connections are not disturbed: each SSL holds its own reference to the context it was
  // made from.
  if (tls_ != nullptr) SSL_CTX_free(tls_);
  tls_ = ctx;
  return true;
}

std::string FakeHttpServer::EnableTestTls(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return {};
  // The bound address is among the certificate's names because a client checks the host it
  // connected to.
  TestCertificates certs = MakeTestCertificates(dir, {address_, "localhost"});
  if (certs.ca_file.empty() || !EnableTls(certs.cert_file, certs.key_file)) return {};
  return certs.ca_file;
}

std::string FakeHttpServer::HostPort() const {
  std::string host = address_.find(':') != std::string::npos ? "[" + address_ + "]" : address_;
  return host + ":" + std::to_string(port_);
}

std::string FakeHttpServer::URL(std::string_view path) const {
  std::lock_guard lock(mu_);
  // HostPort takes no lock, so calling it with mu_ held cannot deadlock; the address and port stay
  // fixed after construction.
  return (tls_ ? "https://" : "http://") + HostPort() + std::string(path);
}

void FakeHttpServer::Handle(std::string path, FakeHandler handler) {
  std::lock_guard lock(mu_);
  handlers_[std::move(path)] = std::move(handler);
}

void FakeHttpServer::SetDefault(FakeHandler handler) {
  std::lock_guard lock(mu_);
  default_handler_ = std::move(handler);
}

std::vector<FakeRequest> FakeHttpServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t FakeHttpServer::RequestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

// Requests count once they are fully read, before their handler runs, so the response may still be
// unsent when this returns true.
bool FakeHttpServer::WaitForRequests(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

int FakeHttpServer::Connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

// Returns a copy, so the handler runs without the lock: it may call Handle or Requests itself, and
// replacing it meanwhile does not destroy the running one.
FakeHandler FakeHttpServer::HandlerFor(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = handlers_.find(path);
  if (it != handlers_.end()) return it->second;
  return default_handler_;
}

void FakeHttpServer::Stop() {
  std::list<std::jthread> workers;
  {
    std::lock_guard lock(mu_);
    // A repeated call, such as the destructor's after a test's own Stop, ends here.
    if (stopped_) return;
    stopped_ = true;
    // Shutdown wakes threads blocked on the socket but leaves the descriptor open for its own
    // thread to close.
    for (auto& [id, fd] : open_fds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& w : workers_) w.request_stop();
  }
  if (listen_fd_ >= 0) {
    acceptor_.request_stop();
    char c = 1;
    // The accept thread polls without a timeout, so a stop request alone would not wake it; this
    // byte does.
    [[maybe_unused]] ssize_t n = ::write(wake_fds_[1], &c, 1);
    if (acceptor_.joinable()) acceptor_.join();
  }
  {
    std::lock_guard lock(mu_);
    // The threads are joined outside the lock, because each takes mu_ on its way out and would
    // deadlock with a Stop that held it.
    workers.swap(workers_);
  }
  workers.clear();  // joins
  // Closed only after the accept thread has ended, so that thread never polls a descriptor number
  // reused for something else.
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int& fd : wake_fds_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  listen_fd_ = -1;
}

void FakeHttpServer::AcceptLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 || (fds[1].revents & POLLIN) || stop.stop_requested()) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // A response goes out as several writes (head, body, chunks). With
    // Nagle's rule the second one waits for the client's delayed ACK, some
    // 40 ms a response on Linux, so a client that reuses its connection
    // would measure the server's stall rather than its own work.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    std::lock_guard lock(mu_);
    // This check and the registration below share one lock hold. Either Stop finds the connection
    // in open_fds_ and shuts it down, or the connection is refused here.
    if (stopped_) {
      ::close(fd);
      return;
    }
    int id = ++connections_;
    open_fds_[id] = fd;
    // A thread whose connection has ended stays in workers_ until Stop joins it.
    workers_.emplace_back([this, fd, id](std::stop_token s) { Serve(s, fd, id); });
  }
}

void FakeHttpServer::Serve(std::stop_token stop, int fd, int connection) {
  SSL* ssl = nullptr;
  std::vector<std::string> offered;
  {
    std::lock_guard lock(mu_);
    // TLS is decided once per connection, so turning it on later does not affect a connection
    // already being served.
    if (tls_ != nullptr) ssl = SSL_new(tls_);
  }
  bool ready = true;
  if (ssl != nullptr) {
    // OpenSSL writes with write(2); a client that hung up must not end the
    // test process with SIGPIPE, so this thread keeps it blocked.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    SSL_set_fd(ssl, fd);
    // SelectAlpn fills this list during the handshake. It is a local that outlives the SSL, which
    // is freed at the end of this function.
    SSL_set_app_data(ssl, &offered);
    // A client that refuses the certificate ends the handshake here.
    ready = SSL_accept(ssl) == 1;
  }
  Reader reader(fd, ssl);
  while (ready && !stop.stop_requested()) {
    auto head = reader.Head();
    if (!head) break;
    FakeRequest req;
    req.connection = connection;
    req.alpn_offered = offered;
    size_t line_end = head->find("\r\n");
    std::string line = head->substr(0, line_end);
    size_t sp1 = line.find(' ');
    size_t sp2 = line.rfind(' ');
    // In "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, giving the target "/a?b=1". A line with
    // fewer than two spaces closes the connection unanswered.
    if (sp1 == std::string::npos || sp2 == sp1) break;
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string version = line.substr(sp2 + 1);
    size_t pos = line_end + 2;
    while (pos < head->size()) {
      size_t end = head->find("\r\n", pos);
      // The empty line that ends the head shows up as a line break right at pos.
      if (end == pos || end == std::string::npos) break;
      std::string h = head->substr(pos, end - pos);
      pos = end + 2;
      size_t colon = h.find(':');
      if (colon == std::string::npos) continue;
      std::string value = h.substr(colon + 1);
      // For a value of blanks only, the search gives npos and the erase clears it all.
      value.erase(0, value.find_first_not_of(" \t"));
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
      req.headers.emplace_back(h.substr(0, colon), value);
    }
    std::string path = req.target;
    if (path.starts_with("http://") || path.starts_with("https://")) {
      size_t slash = path.find('/', path.find("//") + 2);
      path = slash == std::string::npos ? "/" : path.substr(slash);
    }
    if (size_t q = path.find('?'); q != std::string::npos) {
      req.query = path.substr(q + 1);
      path.resize(q);
    }
    req.path = path;

    if (EqualFold(req.Header("Expect"), "100-continue")) {
      // Must go out before the body is read, since the client may hold the body back until it
      // arrives.
      if (!SendAll(fd, ssl, "HTTP/1.1 100 Continue\r\n\r\n")) break;
    }
    // Chunked encoding takes precedence over Content-Length; with neither, the body is empty.
    if (EqualFold(req.Header("Transfer-Encoding"), "chunked")) {
      auto body = ReadChunkedBody(reader);
      if (!body) break;
      req.body = std::move(*body);
    } else if (std::string cl = req.Header("Content-Length"); !cl.empty()) {
      auto body = reader.Exactly(std::strtoull(cl.c_str(), nullptr, 10));
      if (!body) break;
      req.body = std::move(*body);
    }
    {
      std::lock_guard lock(mu_);
      // Recorded before the handler runs, so a handler that blocks does not hide its request from
      // the test.
      requests_.push_back(req);
    }
    cv_.notify_all();

    FakeHandler handler = HandlerFor(req.path);
    FakeResponse resp = handler ? handler(req) : FakeResponse::Text(404, "not found");
    if (resp.drop) {
      // A clean TLS close first, so the client sees the end of the
      // connection rather than a broken record.
      if (ssl != nullptr) SSL_shutdown(ssl);
      break;
    }
    bool head_only = req.method == "HEAD";
    // With neither a length nor chunks, only closing the connection can mark the end of the body.
    bool streamed_without_length = resp.stream && !resp.content_length && !resp.chunked;
    // These are the cases where the client asked for a close or where a second response could not
    // be told apart from the first one's body.
    bool close = resp.close || resp.omit_content_length || resp.cut_after.has_value() ||
                 streamed_without_length || EqualFold(req.Header("Connection"), "close") ||
                 version == "HTTP/1.0";

    std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " +
                      (resp.reason.empty() ? std::string(Reason(resp.status)) : resp.reason) +
                      "\r\n";
    for (const auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
    if (resp.chunked) {
      out += "Transfer-Encoding: chunked\r\n";
    } else if (resp.stream) {
      if (resp.content_length)
        out += "Content-Length: " + std::to_string(*resp.content_length) + "\r\n";
    } else if (!resp.omit_content_length) {
      // Announces the full size even with cut_after: a body of 100 bytes cut after 10 says 100 and
      // sends 10, so the client sees a truncated answer.
      out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
    }
    if (close) out += "Connection: close\r\n";
    out += "\r\n";
    if (!SendAll(fd, ssl, out)) break;
    // HEAD gets the same headers as GET, length included, but no body, and a stream function is
    // not called.
    if (!head_only) {
      bool sent = true;
      if (resp.stream) {
        ResponseWriter writer(fd, stop, resp.chunked, ssl);
        resp.stream(writer);
        if (resp.chunked) sent = SendAll(fd, ssl, "0\r\n\r\n");
      } else {
        std::string_view body = resp.body;
        if (resp.cut_after) body = body.substr(0, std::min(*resp.cut_after, body.size()));
        if (resp.chunked) {
          // A body of 40000 bytes goes out as chunks of 16384, 16384 and 7232.
          for (size_t i = 0; sent && i < body.size(); i += 16384) {
            sent = SendAll(fd, ssl, ChunkOf(body.substr(i, 16384)));
          }
          // A cut body omits the final zero chunk, which is how a client of a chunked response
          // notices the cut.
          if (sent && !resp.cut_after) sent = SendAll(fd, ssl, "0\r\n\r\n");
        } else {
          sent = SendAll(fd, ssl, body);
        }
      }
      if (!sent) break;
    }
    if (close) break;
  }
  // SSL_set_fd does not hand over the descriptor, so freeing the SSL leaves it open for the close
  // below.
  if (ssl != nullptr) SSL_free(ssl);
  std::lock_guard lock(mu_);
  // Removal and close happen under the lock Stop holds for its shutdowns, so Stop cannot hit a
  // descriptor number that was already closed and reused.
  open_fds_.erase(connection);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace zolvex::testing
