// Calls a handler in process, without a socket: the desktop shell's own
// page requests and the handler tests go this way. The request runs on the
// caller's thread and the whole answer comes back in memory.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/kernel/context.h"
#include "system/http/handler.h"

namespace zolvex::http {

struct InProcessRequest {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string remote_addr = "127.0.0.1:0";
  Context ctx = Context::Background();
};

struct InProcessResponse {
  int status = 0;
  Headers headers;
  std::string body;
};

// A target that does not decode answers 400 without reaching the handler.
InProcessResponse CallInProcess(const Handler& handler, InProcessRequest request);
// The same call with the caller's writer, so an answer can stream out while
// the handler runs; the status is 200 when the handler wrote none.
void ServeInProcess(const Handler& handler, InProcessRequest request, ResponseWriter& writer);

// Splits a request target into path, raw path and raw query and fills them
// into `request`; false when the path does not decode.
bool SetRequestTarget(Request& request, std::string_view target);

}  // namespace zolvex::http
