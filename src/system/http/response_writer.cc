/*
 * Records an answer in memory, with Write and Flush supplying status 200 when none is set.
 */
#include "system/http/response_writer.h"

namespace zolvex::http {

void RecordingResponseWriter::WriteHeader(int status) {
  if (status_ != 0) return;
  status_ = status;
  // This copy keeps later Header() changes out of what headers() returns.
  sent_headers_ = headers_;
  sent_ = true;
}

bool RecordingResponseWriter::Write(std::string_view data) {
  if (status_ == 0) WriteHeader(200);
  body_.append(data);
  return true;
}

bool RecordingResponseWriter::Flush() {
  if (status_ == 0) WriteHeader(200);
  ++flushes_;
  return true;
}

}  // namespace zolvex::http
