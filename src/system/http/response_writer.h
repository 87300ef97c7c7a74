// ResponseWriter is where a handler writes its answer: headers first, then a
// status, then body bytes. Bytes are buffered; Flush sends what is written
// so far (switching the connection to a streamed body), which event streams
// and relayed streams call after every piece. An answer never flushed goes
// out whole with its length when the handler returns.
//
// Detach hands the rest of an answer to a DetachedBody that outlives the
// handler: the server sends what is queued on it from its event loop, so a
// long-lived answer (an event stream) holds no thread while it waits for
// something to say.
//
// RecordingResponseWriter keeps the whole answer in memory: the in-process
// call path of the desktop shell and handler tests use it.
//
// A writer belongs to the thread that serves the request.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "system/outbound/http.h"

namespace zolvex::http {

// The body of a detached answer. Safe from any thread; never blocks on the
// peer.
class DetachedBody {
 public:
  virtual ~DetachedBody() = default;
  // Queues `data` as the next body bytes. False once the answer is over:
  // ended, the peer gone or too slow to take what is queued, or the server
  // closing; the request's Context is then done too.
  virtual bool Send(std::string_view data) = 0;
  // Ends the answer after what is queued; later sends return false.
  virtual void End() = 0;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The answer headers; changes after the status is written are ignored.
  virtual outbound::Headers& Header() = 0;
  // Sets the status once; later calls do nothing.
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes (writing status 200 first if none was set). False
  // once the peer is gone.
  virtual bool Write(std::string_view data) = 0;
  // Sends the status, headers and the bytes written so far. False once the
  // peer is gone.
  virtual bool Flush() = 0;
  // Sends `length` bytes of the open file `fd` from `offset` on as body
  // bytes straight from the file to the peer, for an answer whose length
  // is announced. nullopt when this writer or this file cannot (nothing
  // was sent; the caller writes the bytes itself); else false once the
  // peer is gone or the file ended before `length` bytes.
  virtual std::optional<bool> WriteFile(int /*fd*/, int64_t /*offset*/, int64_t /*length*/) {
    return std::nullopt;
  }
  // Sends the status and headers as Flush does and hands the rest of the
  // body to the returned DetachedBody; the handler may then return while
  // the answer goes on. The request's Context stays alive until the answer
  // is over (ended, the peer gone, the server closing), so a copy of it
  // tells when to stop. Nothing else may be written here afterwards.
  // nullptr when this writer cannot (an in-process call, a HEAD request, a
  // peer already gone): the handler then answers on this writer as usual.
  virtual std::shared_ptr<DetachedBody> Detach() { return nullptr; }
  // The written status, 0 until one is.
  virtual int StatusCode() const = 0;
  bool Written() const { return StatusCode() != 0; }
};

class RecordingResponseWriter final : public ResponseWriter {
 public:
  outbound::Headers& Header() override { return headers_; }
  void WriteHeader(int status) override;
  bool Write(std::string_view data) override;
  bool Flush() override;
  int StatusCode() const override { return status_; }

  const outbound::Headers& headers() const { return sent_ ? sent_headers_ : headers_; }
  const std::string& body() const { return body_; }
  int flushes() const { return flushes_; }

 private:
  outbound::Headers headers_;
  outbound::Headers sent_headers_;
  bool sent_ = false;
  int status_ = 0;
  std::string body_;
  int flushes_ = 0;
};

}  // namespace zolvex::http
