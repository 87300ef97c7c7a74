// Request is one HTTP request as a handler sees it, whichever way it came:
// over loopback TCP, over the workspace's Unix socket, or called in process.
// The path is decoded; the raw path and query are kept as sent. The body is
// pulled through a BodyReader, and ReadBody caps what a handler accepts, so
// a large upload never has to sit in memory before a route decides about it.
//
// `ctx` ends when the peer hangs up (the servers watch the connection while
// the handler runs, and while a detached answer lasts), so work done for a
// request stops with it. Middleware
// adds request values to `ctx` with Context::WithValue.
//
// A Request belongs to the thread that serves it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "system/outbound/http.h"

namespace zolvex::http {

using Headers = outbound::Headers;

inline constexpr char kUnmatchedRoute[] = "<unmatched>";
inline const Error kErrBodyTooLarge = Error::New("http: request body too large");

// Pulls the request body. Read returns 0 at the end of the body.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual Result<size_t> Read(char* out, size_t n) = 0;
};

// A body already in memory (in-process calls, tests).
class StringBodyReader final : public BodyReader {
 public:
  explicit StringBodyReader(std::string body) : body_(std::move(body)) {}
  Result<size_t> Read(char* out, size_t n) override;

 private:
  std::string body_;
  size_t pos_ = 0;
};

// Query values in the order sent; names and values decoded.
using QueryValues = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;    // as sent: "/api/x%2Fy?a=1"
  std::string path;      // decoded: "/api/x/y"
  std::string raw_path;  // as sent, without the query
  std::string raw_query;
  Headers headers;
  // "127.0.0.1:port" over TCP; "127.0.0.1:0" over the Unix socket.
  std::string remote_addr;
  // The peer's uid over the Unix socket.
  std::optional<uint32_t> peer_uid;
  Context ctx = Context::Background();
  // The matched pattern, group prefix included ("/api/tasks/:id").
  std::string route = kUnmatchedRoute;
  std::vector<std::pair<std::string, std::string>> params;
  // The declared Content-Length; nullopt when none (chunked or no body).
  std::optional<int64_t> content_length;
  BodyReader* body = nullptr;

  // The value of the path parameter, "" when absent.
  std::string Param(std::string_view name) const;
  std::string Header(std::string_view name) const { return headers.Get(name); }
  // The first value of a query parameter; nullopt when absent or when the
  // query does not parse.
  std::optional<std::string> Query(std::string_view name) const;
  // Every query parameter, or an error when the query does not parse.
  Result<QueryValues> QueryParams() const;
  // The whole body, failing with kErrBodyTooLarge once more than `limit`
  // bytes arrive (or are announced).
  Result<std::string> ReadBody(int64_t limit);
};

// Percent-decodes a path ("+" stays "+"); an invalid escape is an error.
Result<std::string> DecodePath(std::string_view raw);

}  // namespace zolvex::http
