// FakeHttpServer is a small HTTP/1.1 server on a loopback address for tests
// that stand in for services outside this machine (AI providers, object
// storage, download hosts). It listens on port 0 of 127.0.0.1 (or another
// loopback address), answers each path with a scripted handler and records
// every request it received.
//
// Responses can be plain, chunked, cut off part way (the connection closes
// before the announced body is complete), left without a length (the body
// ends with the connection), redirects, or streamed by the handler itself.
// Connections are kept alive between requests unless the request or the
// response says otherwise, so tests can see connection reuse; they send
// without Nagle's delay, so a reply written in pieces is not held back
// for the client's delayed acknowledgement. EnableTls
// turns the server into an HTTPS server (OpenSSL, HTTP/1.1 only), which
// records the protocols the client offered by ALPN.
//
// Threads: one accept thread and one thread per connection. Handle,
// SetDefault, Requests and the waits may be called from any thread while
// the server runs; handlers run on connection threads, one request at a time
// per connection. The destructor stops the server and joins every thread;
// a streaming handler must return once its writer's stop token is set.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

struct ssl_st;
struct ssl_ctx_st;

namespace zolvex::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct FakeRequest {
  std::string method;
  std::string target;  // as sent: "/path?query", or an absolute URL through a proxy
  std::string path;
  std::string query;
  HeaderList headers;
  std::string body;
  int connection = 0;  // 1 for the first accepted connection, 2 for the next...
  // Over TLS: the protocols the client offered by ALPN ("h2", "http/1.1").
  std::vector<std::string> alpn_offered;

  // The first value of a header (names compare without regard to case), or
  // "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// Writes a streamed body. Write returns false once the peer is gone or the
// server is stopping.
class ResponseWriter {
 public:
  ResponseWriter(int fd, std::stop_token stop, bool chunked, ssl_st* ssl = nullptr)
      : fd_(fd), stop_(stop), chunked_(chunked), ssl_(ssl) {}
  bool Write(std::string_view data);
  std::stop_token stop_token() const { return stop_; }

 private:
  int fd_;
  std::stop_token stop_;
  bool chunked_;
  ssl_st* ssl_;
};

struct FakeResponse {
  int status = 200;
  std::string reason;  // the standard text when empty
  HeaderList headers;
  std::string body;
  bool chunked = false;              // send the body in chunked encoding
  std::optional<size_t> cut_after;   // close after this many body bytes
  bool omit_content_length = false;  // no length; the connection closes after the body
  bool close = false;                // close the connection after this response
  bool drop = false;                 // close the connection without answering at all
  // Streams the body instead of `body`. Give content_length to announce a
  // length, or set chunked; otherwise the body ends when the connection
  // closes.
  std::function<void(ResponseWriter&)> stream;
  std::optional<int64_t> content_length;

  static FakeResponse Text(int status, std::string body);
  static FakeResponse Redirect(int status, std::string location);
};

using FakeHandler = std::function<FakeResponse(const FakeRequest&)>;

class FakeHttpServer {
 public:
  // Listens on 127.0.0.1.
  FakeHttpServer();
  // Listens on the given loopback address ("127.0.0.2", "::1"). ok() is
  // false when the address cannot be bound.
  explicit FakeHttpServer(std::string bind_address);
  // Listens on a fixed port of the address (0 for any free one), for a
  // stand-in of a local service whose port is part of its contract. ok()
  // is false when the port is taken.
  FakeHttpServer(std::string bind_address, uint16_t port);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  bool ok() const { return listen_fd_ >= 0; }
  uint16_t port() const { return port_; }
  // "127.0.0.1:port" ("[::1]:port" for IPv6).
  std::string HostPort() const;
  // "http://" (or "https://" once TLS is on) + HostPort() + path.
  std::string URL(std::string_view path) const;

  // Connections accepted from now on speak TLS with this certificate chain
  // and key (PEM files; see test_certificate.h). The server picks
  // "http/1.1" when the client offers it by ALPN. False when the files do
  // not load.
  bool EnableTls(const std::string& cert_file, const std::string& key_file);
  // TLS with a throw-away authority made in `dir` and a server certificate
  // it signs for the bound address and "localhost". Returns the authority's
  // certificate file for the client under test to trust
  // (NetworkOptions::test_ca_file); "" when anything failed.
  std::string EnableTestTls(const std::filesystem::path& dir);

  // The handler of an exact path (the query is ignored).
  void Handle(std::string path, FakeHandler handler);
  // The handler of every other path; without one the server answers 404.
  void SetDefault(FakeHandler handler);

  std::vector<FakeRequest> Requests() const;
  size_t RequestCount() const;
  // Waits (bounded) until at least n requests have arrived.
  bool WaitForRequests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  int Connections() const;

  // Closes the listener and every connection; joins all threads.
  void Stop();

 private:
  void AcceptLoop(std::stop_token stop);
  void Serve(std::stop_token stop, int fd, int connection);
  FakeHandler HandlerFor(const std::string& path) const;

  std::string address_;
  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};
  uint16_t port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, FakeHandler> handlers_;
  FakeHandler default_handler_;
  std::vector<FakeRequest> requests_;
  std::map<int, int> open_fds_;  // connection -> fd
  int connections_ = 0;
  bool stopped_ = false;
  ssl_ctx_st* tls_ = nullptr;
  std::list<std::jthread> workers_;
  std::jthread acceptor_;
};

}  // namespace zolvex::testing
