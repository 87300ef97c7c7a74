// The custom scheme's answers that the asset handler gives. Each request
// runs on a worker of its own and its answer flows back to the view
// through a pipe that a GUnixInputStream reads, so a large or endless
// answer (event streams, media) streams with the pipe as backpressure
// instead of sitting whole in memory. The answer starts when the handler
// flushes, once 64 KiB wait, or when the handler returns (then with its
// exact length). When the view drops the stream (the page aborted the
// call or went away) the request's context is cancelled, the next write
// fails and the worker ends, closing its end of the pipe; CancelAll does
// the same for every request when the window goes.
//
// Answer, CancelAll and the destructor on the thread that runs the default
// GLib main context; handlers run on the workers.
#pragma once

#include <webkit2/webkit2.h>

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "system/http/handler.h"
#include "system/http/in_process.h"

namespace zolvex::desktopwindow {

// The page of the window; the view is kept on it.
inline constexpr char kAppPageURL[] = "zolvex://app/";

// The request's method, target, headers and body as the view sent them.
http::InProcessRequest ReadSchemeRequest(WebKitURISchemeRequest* request);
// WebKit sends no fetch metadata (and no Origin) with requests of a custom
// scheme, so the window says for the view: a request made while the view
// shows the app's page is "Sec-Fetch-Site: same-origin", any other carries
// no such header.
void MarkOwnPageRequest(WebKitURISchemeRequest* request, http::InProcessRequest& in);
// Answers at once with a body held in memory (the embedded files).
void FinishSchemeRequest(WebKitURISchemeRequest* request, int status,
                         const outbound::Headers& headers, std::string_view body);

class SchemeAnswers {
 public:
  explicit SchemeAnswers(const http::Handler& handler);
  ~SchemeAnswers();
  SchemeAnswers(const SchemeAnswers&) = delete;
  SchemeAnswers& operator=(const SchemeAnswers&) = delete;

  // Takes its own reference to `request`; answered exactly once.
  void Answer(WebKitURISchemeRequest* request, http::InProcessRequest in);
  // Cancels every request, waits for the workers and hands the answers
  // they began to the view; later requests fail at once.
  void CancelAll();

  // Workers still running, and answer streams the view still holds.
  size_t Running();
  size_t OpenStreams() const { return streams_->load(); }

  struct Exchange;

 private:
  struct Worker {
    std::shared_ptr<Exchange> exchange;
    std::jthread thread;
  };
  void ReapLocked();

  const http::Handler& handler_;
  std::mutex mu_;
  bool stopped_ = false;
  std::list<Worker> workers_;
  std::shared_ptr<std::atomic<size_t>> streams_;
};

}  // namespace zolvex::desktopwindow
