/*
 * Answers custom-scheme requests by running an HTTP handler on one worker per request and passing
 * its output to WebKit through a pipe. Answer starts the worker; its PipeWriter holds the first
 * bytes, then Begin posts a Start to the main loop, where BeginOnMain wraps the read end in a
 * stream and finishes the request. An Exchange shared by both sides carries cancellation, and
 * WebKit is called on the main thread alone. ReadSchemeRequest and MarkOwnPageRequest prepare a
 * request for Answer, while FinishSchemeRequest replies from memory without a worker.
 */
#include "desktop/desktopwindow/scheme_answers.h"

#include <fcntl.h>
#include <gio/gunixinputstream.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/kernel/text.h"

namespace zolvex::desktopwindow {

// Kept by shared_ptr in the worker's record, its lambda and writer, the posted Start and the
// stream's callback. The last of them closes cancel_fd, so Cancel cannot write to a descriptor
// already closed.
struct SchemeAnswers::Exchange {
  // Our reference, dropped on the main thread once the request is answered.
  WebKitURISchemeRequest* request = nullptr;
  Context ctx = Context::Background().WithCancel();
  // Wakes a worker that waits for room in the pipe.
  int cancel_fd = -1;
  std::atomic<bool> done{false};
  std::shared_ptr<std::atomic<size_t>> streams;

  void Cancel() {
    // Cancelled before the wakeup, so a woken worker finds the context done. The eventfd is never
    // read back, so it stays readable and later polls return at once too.
    ctx.Cancel();
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(cancel_fd, &one, sizeof one);
  }
  ~Exchange() {
    if (cancel_fd >= 0) ::close(cancel_fd);
  }
};

namespace {

using Exchange = SchemeAnswers::Exchange;

// Held before the answer starts, so a small answer goes out whole with its
// length and a large one starts streaming.
constexpr size_t kHeldBytes = 64 * 1024;

void Respond(WebKitURISchemeRequest* request, GInputStream* stream, int64_t length, int status,
             const outbound::Headers& headers) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  std::string type;
  for (const auto& [k, v] : headers.entries()) {
    if (ToLowerAscii(k) == "content-type") type = v;
    soup_message_headers_append(h, k.c_str(), v.c_str());
  }
  // The response takes over h, which is why it is not freed here.
  webkit_uri_scheme_response_set_http_headers(response, h);
  if (!type.empty()) webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// What a worker hands to the main thread to begin its answer.
struct Start {
  std::shared_ptr<Exchange> exchange;
  int read_fd = -1;
  int status = 0;
  outbound::Headers headers;
  int64_t length = -1;
  std::string error;  // the answer cannot be given: the request fails
};

// Runs when the stream is destroyed. A weak notify carries one raw pointer, so the shared_ptr
// travels on the heap and is freed here.
void OnStreamGone(gpointer data, GObject*) {
  std::unique_ptr<std::shared_ptr<Exchange>> ex(static_cast<std::shared_ptr<Exchange>*>(data));
  (*ex)->streams->fetch_sub(1);
  // After the whole answer this changes nothing; before it, the view has
  // stopped reading and the handler should stop too.
  (*ex)->Cancel();
}

gboolean BeginOnMain(gpointer data) {
  std::unique_ptr<Start> s(static_cast<Start*>(data));
  // Taken out of the exchange so the reference is dropped on this thread, whichever thread
  // destroys the Exchange later.
  WebKitURISchemeRequest* request = std::exchange(s->exchange->request, nullptr);
  if (!s->error.empty()) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, s->error.c_str());
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
  } else {
    GInputStream* stream = g_unix_input_stream_new(s->read_fd, TRUE);
    // Counted before the callback is registered, so its decrement has an increment to match.
    s->exchange->streams->fetch_add(1);
    g_object_weak_ref(G_OBJECT(stream), OnStreamGone, new std::shared_ptr<Exchange>(s->exchange));
    Respond(request, stream, s->length, s->status, s->headers);
    g_object_unref(stream);
  }
  g_object_unref(request);
  return G_SOURCE_REMOVE;
}

// The handler's writer on a worker: holds the answer until it must begin,
// then writes into the pipe, waiting for room (or a cancel) when it is full.
class PipeWriter final : public http::ResponseWriter {
 public:
  explicit PipeWriter(std::shared_ptr<Exchange> ex) : ex_(std::move(ex)) {}
  ~PipeWriter() override {
    if (write_fd_ >= 0) ::close(write_fd_);
  }

  outbound::Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    // The first status wins: after WriteHeader(404), the implied 200 of Write, Flush and Close
    // changes nothing.
    if (status_ == 0) status_ = status;
  }
  bool Write(std::string_view data) override {
    WriteHeader(200);
    if (gone_) return false;
    if (!begun_) {
      held_.append(data);
      // Two writes of 40,000 bytes: the first is held and returns true, the second makes 80,000,
      // past 65,536, and begins the answer with length -1, meaning unknown.
      return held_.size() < kHeldBytes || (Begin(-1) && SendHeld());
    }
    return Send(data);
  }
  bool Flush() override {
    WriteHeader(200);
    if (gone_) return false;
    if (!begun_ && !Begin(-1)) return false;
    return SendHeld();
  }
  int StatusCode() const override { return status_; }

  // After the handler: an answer never begun goes whole with its length;
  // closing our end ends the body for the view.
  void Close() {
    WriteHeader(200);
    // Begin runs here at the latest, even for an empty body (length 0), so the request does not
    // stay unanswered.
    if (!begun_ && Begin(static_cast<int64_t>(held_.size()))) SendHeld();
    if (write_fd_ >= 0) ::close(write_fd_);
    write_fd_ = -1;
  }

 private:
  // Runs once per writer. Status and headers are copied, so changes the handler makes afterwards
  // do not reach the view. When the pipe fails, the Start is still posted, carrying the error.
  bool Begin(int64_t length) {
    begun_ = true;
    auto* s = new Start{ex_, -1, status_, headers_, length, ""};
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      s->error = std::string("answer pipe: ") + std::strerror(errno);
      gone_ = true;
    } else {
      ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
      // The write end alone is non-blocking, so a full pipe gives EAGAIN and Send can wait for a
      // cancel as well as for room.
      s->read_fd = fds[0];
      write_fd_ = fds[1];
    }
    // From here the main thread owns s and may already have deleted it, so the result is read from
    // gone_.
    g_idle_add_full(G_PRIORITY_DEFAULT, BeginOnMain, s, nullptr);
    return !gone_;
  }
  bool SendHeld() {
    bool ok = Send(held_);
    held_.clear();
    return ok;
  }
  bool Send(std::string_view data) {
    while (!data.empty()) {
      if (ex_->ctx.Done()) return Gone();
      ssize_t n = ::write(write_fd_, data.data(), data.size());
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
      } else if (n < 0 && errno == EAGAIN) {
        // No timeout is needed: Cancel makes cancel_fd readable, and the loop then sees the
        // context done.
        pollfd p[2] = {{write_fd_, POLLOUT, 0}, {ex_->cancel_fd, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 && errno != EINTR) return Gone();
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return Gone();  // EPIPE: the view closed its end
      }
    }
    return true;
  }
  // Final for the writer: later writes and flushes return false, and the handler sees its context
  // cancelled.
  bool Gone() {
    gone_ = true;
    ex_->ctx.Cancel();
    return false;
  }

  std::shared_ptr<Exchange> ex_;
  outbound::Headers headers_;
  int status_ = 0;
  std::string held_;
  bool begun_ = false;
  bool gone_ = false;
  int write_fd_ = -1;
};

}  // namespace

http::InProcessRequest ReadSchemeRequest(WebKitURISchemeRequest* request) {
  http::InProcessRequest in;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  in.method = method != nullptr ? method : "GET";
  GUri* parsed =
      g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr);
  const char* path = parsed != nullptr ? g_uri_get_path(parsed) : nullptr;
  const char* query = parsed != nullptr ? g_uri_get_query(parsed) : nullptr;
  in.target = path != nullptr && *path != '\0' ? path : "/";
  if (query != nullptr && *query != '\0') in.target += std::string("?") + query;
  if (parsed != nullptr) g_uri_unref(parsed);
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, h);
    const char* name;
    const char* value;
    while (soup_message_headers_iter_next(&it, &name, &value)) in.headers.emplace_back(name, value);
  }
  if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
    char buf[65536];
    gssize n;
    while ((n = g_input_stream_read(body, buf, sizeof buf, nullptr, nullptr)) > 0) {
      in.body.append(buf, static_cast<size_t>(n));
    }
    g_object_unref(body);
  }
  return in;
}

void MarkOwnPageRequest(WebKitURISchemeRequest* request, http::InProcessRequest& in) {
  // Removes a value the page set itself, in any letter case, before the window's own is added.
  std::erase_if(in.headers,
                [](const auto& h) { return ToLowerAscii(h.first) == "sec-fetch-site"; });
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const char* shown = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
  // The trailing slash in the prefix keeps a host such as "app.other" from matching.
  if (shown != nullptr && std::string_view(shown).starts_with(kAppPageURL)) {
    in.headers.emplace_back("Sec-Fetch-Site", "same-origin");
  }
}

void FinishSchemeRequest(WebKitURISchemeRequest* request, int status,
                         const outbound::Headers& headers, std::string_view body) {
  // The body is copied because WebKit may read the stream after this returns; g_free releases the
  // copy.
  GInputStream* stream = g_memory_input_stream_new_from_data(
      g_memdup2(body.data(), body.size()), static_cast<gssize>(body.size()), g_free);
  Respond(request, stream, static_cast<int64_t>(body.size()), status, headers);
  g_object_unref(stream);
}

// The handler is kept by reference and must outlive this object, whose workers call it until
// CancelAll has joined them.
SchemeAnswers::SchemeAnswers(const http::Handler& handler)
    : handler_(handler), streams_(std::make_shared<std::atomic<size_t>>(0)) {}

SchemeAnswers::~SchemeAnswers() { CancelAll(); }

// Needs mu_ held. A worker sets done as its last step, so the join waits for little more than the
// thread's exit.
void SchemeAnswers::ReapLocked() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->exchange->done) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void SchemeAnswers::Answer(WebKitURISchemeRequest* request, http::InProcessRequest in) {
  std::lock_guard lock(mu_);
  ReapLocked();
  if (stopped_) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "window closing");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  auto ex = std::make_shared<Exchange>();
  ex->request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
  ex->cancel_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ex->streams = streams_;
  in.ctx = ex->ctx;
  std::jthread thread([this, ex, in = std::move(in)]() mutable {
    {
      // The inner block destroys the writer, and with it the pipe's write end, before done is set.
      PipeWriter writer(ex);
      http::ServeInProcess(handler_, std::move(in), writer);
      writer.Close();
    }
    ex->done = true;
  });
  // Recorded while mu_ is still held, so CancelAll either finds this worker or has already made
  // Answer refuse the request.
  workers_.push_back({std::move(ex), std::move(thread)});
}

void SchemeAnswers::CancelAll() {
  std::list<Worker> workers;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    workers.swap(workers_);
  }
  // All are cancelled before the first join, so the workers wind down side by side instead of one
  // after another.
  for (auto& w : workers) w.exchange->Cancel();
  for (auto& w : workers) w.thread.join();
  // Every worker has posted the beginning of its answer; hand those to
  // the view now, the main loop may not run again.
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
}

size_t SchemeAnswers::Running() {
  std::lock_guard lock(mu_);
  ReapLocked();
  return workers_.size();
}

}  // namespace zolvex::desktopwindow
