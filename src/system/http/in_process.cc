/*
 * Builds a Request from plain values, runs the handler on the spot and, in CallInProcess, copies
 * the recorded answer out once the handler has returned.
 */
#include "system/http/in_process.h"

#include "system/http/envelope.h"

namespace zolvex::http {

bool SetRequestTarget(Request& request, std::string_view target) {
  request.target = std::string(target);
  size_t q = target.find('?');
  // Without a "?" q is npos and substr takes the whole target; "/a%20b?x=1" gives raw_path
  // "/a%20b", raw_query "x=1" and path "/a b".
  request.raw_path = std::string(target.substr(0, q));
  request.raw_query =
      q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  auto decoded = DecodePath(request.raw_path);
  if (!decoded) return false;
  request.path = std::move(*decoded);
  return true;
}

void ServeInProcess(const Handler& handler, InProcessRequest in, ResponseWriter& writer) {
  Request request;
  request.method = in.method;
  request.remote_addr = in.remote_addr;
  request.ctx = in.ctx;
  for (auto& [k, v] : in.headers) request.headers.Add(k, v);
  request.content_length = static_cast<int64_t>(in.body.size());
  StringBodyReader body(std::move(in.body));
  // The reader lives in this stack frame, so a handler must not keep request.body past its return.
  request.body = &body;
  if (!SetRequestTarget(request, in.target)) {
    Fail(request, writer, 400);
  } else {
    handler.Serve(request, writer);
  }
  if (!writer.Written()) writer.WriteHeader(200);
}

InProcessResponse CallInProcess(const Handler& handler, InProcessRequest in) {
  RecordingResponseWriter writer;
  ServeInProcess(handler, std::move(in), writer);
  return {writer.StatusCode(), writer.headers(), writer.body()};
}

}  // namespace zolvex::http
