// The one handler shape of the HTTP layer: a request in, a response writer
// out. A handler knows nothing of sockets; the router, its groups and
// middleware are built from it, and the servers and the in-process call
// carry it.
//
// Handlers are called from many request threads at once and must be safe
// for that.
#pragma once

#include <functional>

#include "system/http/request.h"
#include "system/http/response_writer.h"

namespace zolvex::http {

using HandlerFunc = std::function<void(Request&, ResponseWriter&)>;
// A middleware runs around the rest of the chain: it calls `next` to go on,
// or writes an answer and returns to stop the chain.
using Middleware = std::function<void(Request&, ResponseWriter&, const HandlerFunc& next)>;

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void Serve(Request& request, ResponseWriter& writer) const = 0;
};

// Wraps `h` in the middleware list, the first one outermost.
HandlerFunc Chain(const std::vector<Middleware>& middleware, HandlerFunc h);

}  // namespace zolvex::http
