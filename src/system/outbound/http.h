// The request and response values of the outbound HTTP layer, the sink a
// response streams into and the interface of a request sender.
//
// A RequestSender sends one request and never follows redirects; HttpClient
// (client.h) adds the redirect rules on top. Response bodies are pushed into
// a ResponseSink as they arrive, so large downloads never sit in memory.
//
// Headers, HttpRequest and HttpResponse are plain values: one thread at a
// time. Senders are shared by all threads; a sink is called on the thread
// that sends, in order.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/kernel/context.h"
#include "base/kernel/error.h"

namespace zolvex::outbound {

class TransportTrace;

// Header fields in the order given; names compare without regard to case.
class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  Headers() = default;
  // The entries as they stand, in their order (a response's lines, say).
  explicit Headers(std::vector<Entry> entries) : entries_(std::move(entries)) {}

  void Add(std::string name, std::string value);
  // Replaces every value of the name with this one.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  // The first value, or "" when absent.
  std::string Get(std::string_view name) const;
  // The same, as a view into these headers: no copy for a caller that only
  // looks at it.
  std::string_view Find(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
};

// "content-type" and "CONTENT-TYPE" both become "Content-Type". Names that
// are not HTTP tokens come back unchanged.
std::string CanonicalHeaderKey(std::string_view name);
// True for one or more ASCII letters, digits and the token characters of
// HTTP (! # $ % & ' * + - . ^ _ ` | ~).
bool IsHttpToken(std::string_view name);

// A request body produced while it is sent, so a large file never sits in
// memory. Read fills up to buffer.size() bytes and returns how many; 0 is
// the end. Called on the sending thread, in order, and never again after an
// error or the end.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual Result<size_t> Read(std::span<char> buffer) = 0;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // When set, the body comes from this reader instead of `body`: exactly
  // body_length bytes, announced as the Content-Length. A reader that ends
  // early fails the request (kErrShortRequestBody); bytes past the length
  // are never asked for. Being read once, a streamed body is never sent
  // again: a redirect that would resend it fails (kErrStreamedBodyResent).
  std::shared_ptr<BodyReader> body_reader;
  int64_t body_length = 0;
  // Names of headers the caller marks as credentials (a provider's own key
  // header, say): like Authorization they are never sent on to another
  // origin after a redirect.
  std::vector<std::string> secret_headers;
  // Close the connection after this response instead of keeping it.
  bool close = false;
  // Reports how far the request got (see TransportTrace); may be null. The
  // trace must outlive the request's sending.
  TransportTrace* trace = nullptr;
  // Called on the sending thread once the connection is ready (after the
  // TLS handshake and any proxy tunnel) and before the first byte of the
  // request is written; with a pooled connection, just before the write.
  // An error ends the transfer with nothing of the request written and is
  // the sender's result. Callers record here, durably, that a request is
  // about to leave: a failure to connect then leaves no such record.
  std::function<Status()> before_write;
};

struct HttpResponse {
  int status = 0;
  // The reason text of the status line ("Service Unavailable"); the
  // standard one when the server sent none (HTTP/2 never does).
  std::string reason;
  Headers headers;
  // The announced body length, -1 when none was announced.
  int64_t content_length = -1;
  // The address that answered (after redirects, for a client's final
  // response).
  std::string url;

  // "503 Service Unavailable".
  std::string StatusLine() const { return std::to_string(status) + " " + reason; }
};

// Where a response goes. An error from either call stops the transfer and
// becomes the sender's result.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // Once per response, after any interim 1xx answers.
  virtual Status OnResponse(const HttpResponse& head) = 0;
  // Each piece of the body, in order.
  virtual Status OnBody(std::string_view data) = 0;
};

// Keeps the whole body in memory, up to a limit.
class BufferSink final : public ResponseSink {
 public:
  explicit BufferSink(int64_t max_body = int64_t{64} << 20) : max_body_(max_body) {}
  Status OnResponse(const HttpResponse& head) override;
  Status OnBody(std::string_view data) override;
  const HttpResponse& head() const { return head_; }
  const std::string& body() const { return body_; }

 private:
  int64_t max_body_;
  HttpResponse head_;
  std::string body_;
};
inline const Error kErrResponseTooLarge = Error::New("response body exceeds its limit");
inline const Error kErrShortRequestBody =
    Error::New("request body ended before its announced length");
inline const Error kErrStreamedBodyResent =
    Error::New("a streamed request body cannot be sent again after a redirect");

// Sends one request without following redirects.
class RequestSender {
 public:
  virtual ~RequestSender() = default;
  virtual Status RoundTrip(const Context& ctx, const HttpRequest& request,
                           ResponseSink& sink) const = 0;
  // "proxy" or "direct" for senders whose proxy choice is known; "" for any
  // other kind.
  virtual std::string NetworkRoute(const HttpRequest& request) const;
};

// A response status that ends a request. The error's text is Message.
struct HTTPStatusError {
  int status_code = 0;
  std::string message;
  // 408, 429 and 5xx are worth another try.
  bool Temporary() const;
};
Error NewHTTPStatusError(int status_code, std::string message);

}  // namespace zolvex::outbound
