// The tool server's protocol loop: the reading thread parses each line and
// answers everything but tool calls itself; tool calls go to a queue served
// by worker threads started on demand up to the bound.
#include "cli/cli/mcp/server.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>

#include "base/kernel/base64.h"
#include "base/kernel/json.h"
#include "base/kernel/json_writer.h"

namespace zolvex::cli::mcp {
namespace {

// JSON-RPC error codes.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;

// A line longer than this is refused unread: the largest call carries a
// 64 MiB file in base64 with room to spare.
constexpr size_t kMaxLine = size_t{128} << 20;
// Calls waiting for a worker before the reader stops taking input.
constexpr size_t kMaxQueued = 1024;

// Pads with "=" until the length is a multiple of four: "ab" encodes to "YWI" and leaves as
// "YWI=". An empty input stays empty.
std::string PaddedBase64(std::string_view bytes) {
  std::string out = Base64Encode(bytes);
  while (out.size() % 4 != 0) out += '=';
  return out;
}

std::string_view KindName(Content::Kind kind) {
  switch (kind) {
    case Content::Kind::kImage:
      return "image";
    case Content::Kind::kAudio:
      return "audio";
    case Content::Kind::kText:
      break;
  }
  return "text";
}

// "isError" is written only when set, so a result without it is a success. Media bytes are encoded
// here, on the way out; handlers hand them over raw.
std::string ResultJson(const ToolResult& r) {
  JsonWriter w;
  w.BeginObject().BeginArray("content");
  for (const Content& c : r.content) {
    w.BeginObject();
    if (c.kind == Content::Kind::kText) {
      w.Text("text", c.text).Text("type", "text");
    } else {
      w.Text("data", PaddedBase64(c.text))
          .Text("mimeType", c.mime_type)
          .Text("type", KindName(c.kind));
    }
    w.EndObject();
  }
  w.EndArray();
  if (r.is_error) w.Bool("isError", true);
  w.EndObject();
  return w.Done();
}

struct Call {
  std::string id;  // the request id as JSON text
  Context ctx = Context::Background();
  // Points into Impl::tools, so that vector must not grow while a call is alive. Adding tools only
  // before Serve keeps this true.
  const Tool* tool = nullptr;
  json::value arguments;
  bool has_arguments = false;
  // Set by the reading thread in Cancel and read by a worker in RunCall without `mu`, hence
  // atomic.
  std::atomic<bool> cancelled{false};
};

}  // namespace

ToolResult TextResult(std::string text, bool is_error) {
  ToolResult r;
  r.content.push_back({Content::Kind::kText, std::move(text), ""});
  r.is_error = is_error;
  return r;
}

// Two locks split the state: `out_mu` covers writing and `out_error`, `mu` covers the queue,
// `calls`, `idle`, `closing` and `workers`. Neither is taken while the other is held, so a slow
// output does not stop workers from taking calls.
struct Server::Impl {
  Implementation self;
  size_t max_workers;
  std::vector<Tool> tools;
  std::unordered_map<std::string, size_t> by_name;

  std::mutex out_mu;
  int out_fd = -1;
  std::optional<Error> out_error;

  std::mutex mu;
  std::condition_variable work_cv;
  std::condition_variable space_cv;
  std::deque<std::shared_ptr<Call>> queue;
  std::unordered_map<std::string, std::shared_ptr<Call>> calls;  // queued or running
  // Workers inside the wait of WorkerLoop, including one that has been signalled but has not yet
  // retaken the lock.
  size_t idle = 0;
  bool closing = false;
  std::vector<std::jthread> workers;

  // Loops because write may take only part of the line. The first failure is kept in `out_error`
  // and later lines are dropped, since the output may have stopped in the middle of a line; Serve
  // reports the error at the end.
  void WriteLine(std::string line) {
    line += '\n';
    std::lock_guard lock(out_mu);
    if (out_error) return;
    size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(out_fd, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        out_error = Error::Errno("write the protocol output");
        return;
      }
      done += static_cast<size_t>(n);
    }
  }

  // Both arguments are pasted in as they are, so they must already be JSON text: a string id comes
  // with its quotes, as in "s".
  void Answer(std::string_view id, std::string_view result) {
    std::string line = R"({"id":)";
    line += id;
    line += R"(,"jsonrpc":"2.0","result":)";
    line += result;
    line += '}';
    WriteLine(std::move(line));
  }

  void AnswerError(std::string_view id, int code, std::string_view message) {
    JsonWriter w;
    w.BeginObject().BeginObject("error").Int("code", code).Text("message", message).EndObject();
    w.Raw("id", id).Text("jsonrpc", "2.0").EndObject();
    WriteLine(w.Done());
  }

  std::string ToolList() const {
    JsonWriter w;
    w.BeginObject().BeginArray("tools");
    for (const Tool& t : tools) {
      w.BeginObject().BeginObject("annotations").Bool("readOnlyHint", t.read_only).EndObject();
      w.Text("description", t.description).Raw("inputSchema", t.input_schema).Text("name", t.name);
      w.EndObject();
    }
    w.EndArray().EndObject();
    return w.Done();
  }

  std::string Initialize(const json::object* params) const {
    // Stays the default unless the client names a version from the list. Asking for 1999-01-01 is
    // therefore answered with 2025-06-18, not with an error.
    std::string version = kDefaultProtocolVersion;
    if (params != nullptr) {
      if (auto asked = JsonString(*params, "protocolVersion")) {
        for (const char* known : kProtocolVersions) {
          if (*asked == known) version = known;
        }
      }
    }
    JsonWriter w;
    w.BeginObject()
        .BeginObject("capabilities")
        .BeginObject("tools")
        .Bool("listChanged", false)
        .EndObject()
        .EndObject()
        .Text("protocolVersion", version)
        .BeginObject("serverInfo")
        .Text("name", self.name)
        .Text("version", self.version)
        .EndObject()
        .EndObject();
    return w.Done();
  }

  void WorkerLoop() {
    std::unique_lock lock(mu);
    for (;;) {
      ++idle;
      work_cv.wait(lock, [&] { return !queue.empty() || closing; });
      --idle;
      // Reached with an empty queue only when `closing` is set. Calls still queued at closing time
      // are run first.
      if (queue.empty()) return;
      std::shared_ptr<Call> call = std::move(queue.front());
      queue.pop_front();
      space_cv.notify_one();
      lock.unlock();
      RunCall(*call);
      lock.lock();
      // Erased only after the run, so that Cancel can find a call both while it waits and while
      // its handler is working.
      calls.erase(call->id);
    }
  }

  void RunCall(Call& call) {
    ToolResult result;
    // An exception leaving a worker's thread function would end the process, so a standard
    // exception becomes an error result for this one call.
    try {
      result = call.tool->handler(call.ctx, call.has_arguments ? &call.arguments : nullptr);
    } catch (const std::exception& e) {
      result = TextResult(std::string("tool failed: ") + e.what(), true);
    }
    // A cancelled call is not answered: its caller has stopped waiting.
    if (!call.cancelled.load()) Answer(call.id, ResultJson(result));
  }

  void Submit(const Context& serving, std::shared_ptr<Call> call) {
    std::unique_lock lock(mu);
    space_cv.wait(lock, [&] { return queue.size() < kMaxQueued || serving.Done(); });
    // Looked up after the wait, because the wait gives up the lock and a worker may have finished
    // the earlier call with this id in the meantime.
    if (calls.contains(call->id)) {
      lock.unlock();
      AnswerError(call->id, kInvalidRequest, "request id already in use");
      return;
    }
    calls.emplace(call->id, call);
    // Pushed before the comparison below. With one idle worker and one call already waiting for
    // it, this push makes two against one, and a second worker starts.
    queue.push_back(std::move(call));
    // Each idle worker takes one queued call; calls beyond them get a new
    // worker while the bound allows.
    if (queue.size() > idle && workers.size() < max_workers) {
      // The new thread blocks on `mu` until it is released below, then finds the call through its
      // wait condition, so it depends on no signal.
      workers.emplace_back([this] { WorkerLoop(); });
    }
    // Signalled once the lock is let go: a worker woken while the reader
    // still held it would only go back to sleep on the lock, and the
    // reader's unlock would have to wake it a second time.
    lock.unlock();
    work_cv.notify_one();
  }

  void Cancel(const json::object* params) {
    if (params == nullptr) return;
    const json::value* id = params->if_contains("requestId");
    if (id == nullptr || !(id->is_string() || id->is_number())) return;
    // Written the same way HandleLine writes request ids, so the number 3 finds the call 3 while
    // the string "3" does not.
    std::string key = WriteJson(*id);
    std::lock_guard lock(mu);
    auto it = calls.find(key);
    if (it == calls.end()) return;
    // The flag goes up before the context is cancelled. A handler that returns because of the
    // cancellation then finds it set, and its result is not sent.
    it->second->cancelled.store(true);
    it->second->ctx.Cancel();
  }

  void CallTool(const Context& serving, std::string id, const json::object* params) {
    if (params == nullptr) return AnswerError(id, kInvalidParams, "tools/call needs params");
    auto name = JsonString(*params, "name");
    if (!name) return AnswerError(id, kInvalidParams, "tools/call needs a tool name");
    auto it = by_name.find(*name);
    if (it == by_name.end()) return AnswerError(id, kInvalidParams, "unknown tool: " + *name);
    auto call = std::make_shared<Call>();
    call->id = std::move(id);
    call->ctx = serving.WithCancel();
    call->tool = &tools[it->second];
    if (const json::value* args = params->if_contains("arguments")) {
      // Copied, because the parsed message belongs to HandleLine and is gone once the call is
      // queued.
      call->arguments = *args;
      call->has_arguments = true;
    }
    Submit(serving, std::move(call));
  }

  void HandleLine(const Context& serving, std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.remove_suffix(1);
    }
    if (line.find_first_not_of(" \t") == std::string_view::npos) return;
    auto parsed = ParseJson(line);
    if (!parsed) return AnswerError("null", kParseError, "parse error: " + parsed.error().Text());
    if (!parsed->is_object()) {
      return AnswerError("null", kInvalidRequest, "a message must be a JSON object");
    }
    json::object& msg = parsed->as_object();
    const json::value* id_value = msg.if_contains("id");
    const json::value* method_value = msg.if_contains("method");
    if (method_value == nullptr) {
      // An answer to a request of ours; this server sends none.
      if (msg.contains("result") || msg.contains("error")) return;
      return AnswerError("null", kInvalidRequest, "a message needs a method");
    }
    // An "id" member makes a request even when it is null; a null id is then refused by the type
    // check below.
    bool request = id_value != nullptr;
    std::string id = request ? WriteJson(*id_value) : "null";
    if (request && !(id_value->is_string() || id_value->is_int64() || id_value->is_uint64())) {
      return AnswerError("null", kInvalidRequest, "a request id must be a string or an integer");
    }
    // A missing "jsonrpc" compares unequal to "2.0" and is refused too. Notifications get no
    // answer even when malformed.
    if (!method_value->is_string() || JsonString(msg, "jsonrpc") != "2.0") {
      if (request) AnswerError(id, kInvalidRequest, "not a JSON-RPC 2.0 message");
      return;
    }
    std::string_view method = method_value->as_string();
    const json::value* params_value = msg.if_contains("params");
    const json::object* params =
        params_value != nullptr && params_value->is_object() ? &params_value->as_object() : nullptr;
    // A null "params" counts as absent. For a notification a wrong type is let through as a null
    // pointer, which Cancel ignores.
    if (params_value != nullptr && params == nullptr && !params_value->is_null() && request) {
      return AnswerError(id, kInvalidParams, "params must be an object");
    }
    if (!request) {
      if (method == "notifications/cancelled") Cancel(params);
      return;  // notifications/initialized and any other notification
    }
    if (method == "initialize") return Answer(id, Initialize(params));
    if (method == "ping") return Answer(id, "{}");
    if (method == "tools/list") return Answer(id, ToolList());
    if (method == "tools/call") return CallTool(serving, std::move(id), params);
    AnswerError(id, kMethodNotFound, "method not found: " + std::string(method));
  }

  void Drain() {
    {
      std::lock_guard lock(mu);
      closing = true;
    }
    work_cv.notify_all();
    space_cv.notify_all();
    std::vector<std::jthread> done;
    {
      std::lock_guard lock(mu);
      // Moved out under the lock and joined without it, since workers need `mu` to finish their
      // calls and leave the loop.
      done.swap(workers);
    }
    for (auto& t : done) t.join();
  }
};

Server::Server(Implementation self, size_t max_workers) : impl_(std::make_unique<Impl>()) {
  impl_->self = std::move(self);
  // With a bound of zero Submit would never start a worker and calls would wait for ever.
  impl_->max_workers = max_workers == 0 ? 1 : max_workers;
}

// Defined here because unique_ptr needs the complete Impl to destroy it, and the header only
// declares it.
Server::~Server() = default;

void Server::AddTool(Tool tool) {
  // The index is taken before the push, when the size is the position the tool is about to get.
  impl_->by_name[tool.name] = impl_->tools.size();
  impl_->tools.push_back(std::move(tool));
}

size_t Server::ToolCount() const { return impl_->tools.size(); }

Status Server::Serve(const Context& ctx, int in_fd, int out_fd) {
  Impl& s = *impl_;
  s.out_fd = out_fd;
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return Fail(Error::Errno("pipe"));
  Status result = Ok();
  {
    // Wakes the poll, which has no timeout. If the context is already cancelled the callback runs
    // at once, in this constructor. It is destroyed with this block, before the pipe it writes to
    // is closed.
    std::stop_callback on_cancel(ctx.StopToken(), [&] {
      char c = 1;
      [[maybe_unused]] ssize_t n = ::write(wake[1], &c, 1);
    });
    std::string buffer;
    // The length of the prefix known to hold no line break, so a long line is not searched again
    // with each chunk. After "ab\ncd" the buffer keeps "cd" and this is 2; the next search starts
    // there.
    size_t scanned = 0;
    bool discarding = false;
    char chunk[65536];
    for (;;) {
      if (ctx.Done()) break;
      pollfd p[2] = {{in_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      int r = ::poll(p, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        result = Fail(Error::Errno("poll"));
        break;
      }
      // Checked before the input, so a cancellation wins over lines that are ready to read.
      if (p[1].revents != 0) break;
      ssize_t n = ::read(in_fd, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        result = Fail(Error::Errno("read the protocol input"));
        break;
      }
      if (n == 0) {
        if (!discarding) s.HandleLine(ctx, buffer);
        break;
      }
      buffer.append(chunk, static_cast<size_t>(n));
      size_t start = 0;
      for (size_t nl; (nl = buffer.find('\n', scanned)) != std::string::npos; scanned = start) {
        // The first line break after an overlong line ends the discarding. The tail before it is
        // skipped, and the next line is served normally.
        if (!discarding) s.HandleLine(ctx, std::string_view(buffer).substr(start, nl - start));
        discarding = false;
        start = nl + 1;
      }
      buffer.erase(0, start);
      scanned = buffer.size();
      // Complete lines have been removed by now, so this measures the unfinished one. The flag
      // keeps the error from being sent again for the same line.
      if (!discarding && buffer.size() > kMaxLine) {
        s.AnswerError("null", kParseError, "message longer than 128 MiB");
        discarding = true;
      }
      if (discarding) {
        buffer.clear();
        scanned = 0;
      }
    }
    // Workers write to `out_fd` and use this Server, so they must be joined before Serve returns.
    s.Drain();
  }
  ::close(wake[0]);
  ::close(wake[1]);
  // An input failure takes precedence over an output failure when both happened.
  if (!result) return result;
  std::lock_guard lock(s.out_mu);
  if (s.out_error) return Fail(*s.out_error);
  return Ok();
}

}  // namespace zolvex::cli::mcp
