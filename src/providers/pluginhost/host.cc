#include "providers/pluginhost/host.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <cerrno>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <optional>
#include <thread>

#include "base/kernel/context.h"
#include "base/kernel/environment_names.h"
#include "base/kernel/json.h"
#include "base/kernel/json_writer.h"
#include "base/kernel/text.h"
#include "base/kernel/utf8.h"
#include "base/procrun/child.h"
#include "base/procrun/runner.h"

extern char** environ;

namespace zolvex::pluginhost {
namespace fs = std::filesystem;

namespace {

constexpr size_t kReadChunk = 65536;
constexpr size_t kMaxLine = 33554432;
// A large reply crosses a default 64 KiB pipe in hundreds of hand-overs
// between the child's writes and the reader's reads; a pipe of this size
// (the unprivileged maximum unless the system lowered it) takes a few
// dozen. Where the kernel refuses it, the pipe keeps its default size.
constexpr int kReplyPipeSize = 1 << 20;
// Room the request line keeps for a call's arguments before it grows: most
// calls carry a few short fields.
constexpr size_t kArgsRoom = 256;
// Results up to this size go through the reader's kept parser; a larger
// one would leave the parser holding its stack at that size, and its parse
// outweighs the parser's setting up anyway.
constexpr size_t kKeptParseMax = 65536;

bool IsFile(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !fs::is_directory(p, ec);
}

struct Reply {
  std::optional<boost::json::value> result;  // absent without a result
  bool has_error = false;
  std::string error_message;
};

// One reply at most; closed when the child ends.
struct Slot {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<Reply> reply;
  bool closed = false;
  void Put(std::optional<Reply> r) {
    {
      std::lock_guard lock(mu);
      if (r) reply = std::move(r);
      closed = closed || !reply;
    }
    cv.notify_all();
  }
  bool Settled() {
    std::lock_guard lock(mu);
    return reply.has_value() || closed;
  }
  // True when it yielded (a reply or closed) before the context ended.
  bool WaitIn(const Context& ctx) {
    std::unique_lock lock(mu);
    return ctx.Wait(cv, lock, [&] { return reply.has_value() || closed; });
  }
};

struct WriteJob {
  std::string line;
  Context ctx = Context::Background();
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<Status> result;
};

std::string Upper(std::string_view s) { return ToUpperAscii(s); }

void Signal(int event_fd) {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(event_fd, &one, sizeof one);
}

// Waits until `out` has something to read or has ended, `wake` is
// signalled, or `limit` passes (no limit when null); true for the first.
bool PollOutput(int out, int wake, const timespec* limit) {
  pollfd fds[2] = {{.fd = out, .events = POLLIN, .revents = 0},
                   {.fd = wake, .events = POLLIN, .revents = 0}};
  if (::ppoll(fds, 2, limit, nullptr) <= 0) return false;
  if (fds[1].revents != 0) {
    uint64_t count;
    [[maybe_unused]] ssize_t n = ::read(wake, &count, sizeof count);
  }
  return fds[0].revents != 0;
}

// The id and the text of the result of a line that reads
// {"id":N,"result":...} with N a whole number written plainly (no sign, no
// leading zero, at most 18 digits, so it is an int64 however it reads);
// nothing for any other line.
std::optional<std::pair<int64_t, std::string_view>> PlainReply(std::string_view line) {
  constexpr std::string_view kHead = R"({"id":)";
  constexpr std::string_view kResult = R"(,"result":)";
  if (!line.starts_with(kHead) || !line.ends_with('}')) return std::nullopt;
  const size_t first = kHead.size();
  size_t end = first;
  while (end < line.size() && end - first < 18 && line[end] >= '0' && line[end] <= '9') ++end;
  if (end == first || (line[first] == '0' && end - first > 1)) return std::nullopt;
  if (line.substr(end, kResult.size()) != kResult) return std::nullopt;
  int64_t id = 0;
  std::from_chars(line.data() + first, line.data() + end, id);
  const size_t value = end + kResult.size();
  return std::pair{id, line.substr(value, line.size() - 1 - value)};
}

// The revision the host script keeps a module under is its file's
// modification time and size. The file is looked at here, on the caller's
// thread after whatever change came before the call, which keeps the
// script's compare as exact as its own look would be and takes that look
// off the child's way (a stat here costs a fraction of one in node). It
// goes as "[seconds,nanoseconds,size]": the script turns the time into
// milliseconds as node's own stat does, and integers cost less to write
// than that fraction. A path that does not name a regular file as it
// stands gets none: the script looks for itself and answers what it finds.
// Empty when there is no revision to send.
std::string_view ModuleRevision(std::string_view path, std::array<char, 80>& out) {
  char name[PATH_MAX];
  if (!path.starts_with('/') || path.size() >= sizeof name ||
      path.find('\0') != std::string_view::npos) {
    return {};
  }
  std::memcpy(name, path.data(), path.size());
  name[path.size()] = '\0';
  struct stat st;
  if (::stat(name, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  char* p = out.data();
  char* const end = out.data() + out.size();
  *p++ = '[';
  p = std::to_chars(p, end, static_cast<int64_t>(st.st_mtim.tv_sec)).ptr;
  *p++ = ',';
  p = std::to_chars(p, end, static_cast<int64_t>(st.st_mtim.tv_nsec)).ptr;
  *p++ = ',';
  p = std::to_chars(p, end, static_cast<int64_t>(st.st_size)).ptr;
  *p++ = ']';
  return {out.data(), static_cast<size_t>(p - out.data())};
}

}  // namespace

Result<HostCommand> ResolveCommand(const fs::path& executable, std::string_view path_list) {
  HostConfig bundled = BundledConfig(executable, "linux");
  if (!bundled.host_command.empty() && !bundled.host_args.empty()) {
    fs::path script = fs::path(bundled.host_args[0]).parent_path() / "plugin-host.mjs";
    if (IsFile(script)) return HostCommand{bundled.host_command, script.string()};
  }
  std::string node = procrun::LookPath("node", path_list);
  if (node.empty()) return Fail(kErrNodeNotFound);
  // Only beside the program: a working folder (or one of its parents) may
  // be anybody's, and the script runs downloaded code.
  if (!executable.empty()) {
    const fs::path dir = executable.parent_path();
    for (const fs::path& candidate :
         {dir / "agent-host" / "plugin-host.mjs",
          dir / ".." / "share" / "zolvex" / "agent-host" / "plugin-host.mjs"}) {
      if (IsFile(candidate)) return HostCommand{node, fs::weakly_canonical(candidate).string()};
    }
  }
  return Fail(kErrHostScriptNotFound);
}

std::vector<std::string> ChildEnv(const std::vector<std::string>& entries) {
  static constexpr std::array kKept = {
      "PATH", "HOME",   "USERPROFILE", "TMPDIR",      "TMP",      "TEMP",     "SYSTEMROOT",
      "LANG", "LC_ALL", "HTTP_PROXY",  "HTTPS_PROXY", "NO_PROXY", "ALL_PROXY"};
  std::vector<std::string> out;
  for (const auto& e : entries) {
    size_t eq = e.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    const std::string name = Upper(std::string_view(e).substr(0, eq));
    if (std::find(kKept.begin(), kKept.end(), name) != kKept.end()) out.push_back(e);
  }
  return out;
}

// One child and the calls it serves.
class Process {
 public:
  Process(std::unique_ptr<procrun::Child> child, Logger log, std::chrono::nanoseconds grace,
          std::chrono::nanoseconds abort_window)
      : child_(std::move(child)), log_(std::move(log)), grace_(grace), abort_window_(abort_window) {
    ::fcntl(child_->StdoutFd(), F_SETPIPE_SZ, kReplyPipeSize);
    // Reads never block: whoever holds the read waits in epoll or ppoll
    // instead, so the read can change hands between replies.
    ::fcntl(child_->StdoutFd(), F_SETFL, ::fcntl(child_->StdoutFd(), F_GETFL) | O_NONBLOCK);
    reader_wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    caller_wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    reader_poll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (reader_poll_fd_ >= 0 && reader_wake_fd_ >= 0) {
      epoll_event wake{.events = EPOLLIN, .data = {.fd = reader_wake_fd_}};
      ::epoll_ctl(reader_poll_fd_, EPOLL_CTL_ADD, reader_wake_fd_, &wake);
    }
    // Without the output in its watch the reader thread waits in ppoll,
    // and no caller reads.
    epoll_event out{.events = EPOLLIN, .data = {.fd = child_->StdoutFd()}};
    if (reader_poll_fd_ >= 0 &&
        ::epoll_ctl(reader_poll_fd_, EPOLL_CTL_ADD, child_->StdoutFd(), &out) != 0) {
      ::close(reader_poll_fd_);
      reader_poll_fd_ = -1;
    }
    reader_ = std::jthread([this] { ReadLoop(); });
    writer_ = std::jthread([this] { WriteLoop(); });
  }

  ~Process() {
    {
      std::lock_guard lock(wq_mu_);
      wq_stop_ = true;
    }
    wq_cv_.notify_all();
    if (!Exited()) child_->Kill();
    if (killer_.joinable()) killer_.join();
    if (writer_.joinable()) writer_.join();
    if (reader_.joinable()) reader_.join();
    for (int fd : {reader_wake_fd_, caller_wake_fd_, reader_poll_fd_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  bool Exited() {
    std::lock_guard lock(done_mu_);
    return done_;
  }

  bool Accepts(std::string_view plugin, std::string_view revision) {
    if (Exited()) return false;
    std::lock_guard lock(mu_);
    // A child whose end was seen is done with, even before its exit is
    // marked.
    if (retired_ || failure_ || output_ended_) return false;
    auto it = loaded_.find(plugin);
    return it == loaded_.end() || it->second == revision;
  }

  void Hold(std::string_view plugin, std::string_view revision) {
    std::lock_guard lock(mu_);
    // Every call holds: the strings are made only for a plug-in this child
    // has not served yet.
    auto it = loaded_.find(plugin);
    if (it == loaded_.end()) {
      loaded_.emplace(std::string(plugin), std::string(revision));
    } else if (it->second != revision) {
      it->second = std::string(revision);
    }
    ++active_;
  }

  void Release() {
    bool kill = false;
    {
      std::lock_guard lock(mu_);
      --active_;
      kill = active_ == 0 && retired_;
    }
    if (kill) KillAsync();
  }

  void Retire() {
    bool kill = false;
    {
      std::lock_guard lock(mu_);
      retired_ = true;
      kill = active_ == 0;
    }
    if (kill) KillAsync();
  }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      retired_ = true;
    }
    child_->Kill();
    child_->CloseStdin();
  }

  // Input closed; killed when it has not ended within the grace.
  void Kill() {
    child_->CloseStdin();
    if (!WaitDone(grace_)) child_->Kill();
    WaitDone(std::nullopt);
  }

  void KillAsync() {
    std::call_once(kill_once_, [this] { killer_ = std::jthread([this] { Kill(); }); });
  }

  // The result as read (absent when the reply had none). `write_params`
  // appends the text of the call's params to the request line, about
  // `params_size` bytes of it.
  template <class WriteParams>
  Result<std::optional<boost::json::value>> Call(const Context& ctx, size_t params_size,
                                                 const WriteParams& write_params) {
    ZX_RETURN_IF_ERROR(ctx.Err());
    ZX_ASSIGN_OR_RETURN(auto reg, Register());
    auto [id, slot] = reg;
    if (auto st = Write(ctx, RequestLine(id, "call", params_size, write_params)); !st) {
      if (ctx.Done()) {
        Abort(id, slot);
        return Fail(ctx.Err().error());
      }
      Forget(id);
      Stop();
      return Fail(st.error());
    }
    ReadWhileOnlyCall(ctx, *slot);
    if (!slot->WaitIn(ctx)) {
      Abort(id, slot);
      return Fail(ctx.Err().error());
    }
    std::lock_guard lock(slot->mu);
    if (!slot->reply) return Fail(ExitError());
    if (slot->reply->has_error) return Fail(Error::New(slot->reply->error_message));
    return std::move(slot->reply->result);
  }

 private:
  // The params are written in place, into one string sized for the whole
  // line and its newline: a small call's line is allocated once, and its
  // arguments are not written out somewhere first and copied in.
  template <class WriteParams>
  static std::string RequestLine(int64_t id, std::string_view method, size_t params_size,
                                 const WriteParams& write_params) {
    std::string line;
    line.reserve(params_size + method.size() + 48);
    char digits[24];
    line.append(R"({"id":)");
    line.append(digits, std::to_chars(digits, digits + sizeof digits, id).ptr);
    line.append(R"(,"method":)");
    AppendJsonString(line, method);
    line.append(R"(,"params":)");
    write_params(line);
    line.append("}\n");
    return line;
  }

  bool WaitDone(std::optional<std::chrono::nanoseconds> limit) {
    std::unique_lock lock(done_mu_);
    if (!limit) {
      done_cv_.wait(lock, [&] { return done_; });
      return true;
    }
    return done_cv_.wait_for(lock, *limit, [&] { return done_; });
  }

  Result<std::pair<int64_t, std::shared_ptr<Slot>>> Register() {
    auto slot = std::make_shared<Slot>();
    std::lock_guard lock(mu_);
    if (failure_) return Fail(*failure_);
    const int64_t id = ++next_id_;
    waiting_[id] = slot;
    return std::pair{id, slot};
  }

  void Forget(int64_t id) {
    std::lock_guard lock(mu_);
    waiting_.erase(id);
  }

  Error ExitError() {
    std::lock_guard lock(mu_);
    return failure_ ? *failure_ : Error::New("插件宿主已退出");
  }

  // The abort settles within the window from a fresh background context:
  // the caller's has already ended.
  void Abort(int64_t call_id, const std::shared_ptr<Slot>& call_slot) {
    auto reg = Register();
    if (!reg) {
      Forget(call_id);
      return;
    }
    {
      // The abort's reply and the call's come to the reader thread.
      std::lock_guard lock(mu_);
      if (reading_ == Reading::kNone) WatchOutput();
    }
    auto [abort_id, abort_slot] = *reg;
    Context window = Context::Background().WithTimeout(abort_window_);
    auto params = [call_id](std::string& line) {
      JsonWriter(line).BeginObject().Int("id", call_id).EndObject();
    };
    if (!Write(window, RequestLine(abort_id, "abort", 32, params))) {
      Stop();
    } else if (!abort_slot->WaitIn(window)) {
      Stop();
    } else if (!call_slot->WaitIn(window)) {
      Retire();
    }
    Forget(abort_id);
    Forget(call_id);
  }

  // Written by the caller when the pipe takes the whole line at once and no
  // line is waiting before it; otherwise (the rest of) the line goes to the
  // writer thread, so a child that does not read holds no caller past its
  // context.
  Status Write(const Context& ctx, std::string line) {
    // Only a line that waits for the writer thread needs a job.
    std::shared_ptr<WriteJob> job;
    {
      std::unique_lock lock(wq_mu_);
      if (wq_stop_) return Fail(ExitError());
      if (wq_.empty() && !writing_) {
        auto sent = child_->TryWrite(line);
        if (!sent) return Fail(sent.error());
        if (*sent == line.size()) return Ok();
        // The pipe took part of the line or none of it. A part in the pipe
        // is finished whatever becomes of this caller, or every later line
        // would be garbled.
        job = std::make_shared<WriteJob>();
        job->ctx = *sent > 0 ? Context::Background() : ctx;
        line.erase(0, *sent);
      } else {
        // Lines queue behind another: the job is made outside the lock
        // the other callers wait on.
        lock.unlock();
        job = std::make_shared<WriteJob>();
        job->ctx = ctx;
        lock.lock();
        if (wq_stop_) return Fail(ExitError());
      }
      job->line = std::move(line);
      wq_.push_back(job);
    }
    wq_cv_.notify_one();
    std::unique_lock lock(job->mu);
    if (!ctx.Wait(job->cv, lock, [&] { return job->result.has_value(); })) {
      return Fail(ctx.Err().error());
    }
    return *job->result;
  }

  void WriteLoop() {
    for (;;) {
      std::shared_ptr<WriteJob> job;
      {
        std::unique_lock lock(wq_mu_);
        writing_ = false;
        wq_cv_.wait(lock, [&] { return wq_stop_ || !wq_.empty(); });
        if (wq_.empty()) return;
        job = wq_.front();
        wq_.pop_front();
        writing_ = true;
      }
      Status st =
          job->ctx.Done() ? Status(Fail(job->ctx.Err().error())) : child_->WriteAll(job->line);
      {
        std::lock_guard lock(job->mu);
        job->result = std::move(st);
      }
      job->cv.notify_all();
    }
  }

  // The parser the reader keeps for the results of plain replies, so a
  // small one is parsed without setting up a parser of its own. Nested one
  // level less than a whole line may be, since the reply's object holds it.
  struct ResultParser {
    boost::json::parser parser{boost::json::storage_ptr(),
                               boost::json::parse_options{.max_depth = kJsonMaxDepth - 1}};
  };

  void Dispatch(std::string_view line, ResultParser& results) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The host script writes a reply as {"id":N,"result":V}. Such a line is
    // the object it reads as exactly when V is one whole JSON text, so its
    // id is read off the line and only V is parsed; anything else (another
    // member, an error, a log event, a V that does not stand alone) takes
    // the whole parse below, which reads it or skips it as it always did.
    if (auto plain = PlainReply(line); plain && plain->second.size() <= kKeptParseMax) {
      boost::system::error_code ec;
      results.parser.reset();
      results.parser.write(plain->second.data(), plain->second.size(), ec);
      if (!ec) {
        Reply reply;
        reply.result = results.parser.release();
        Deliver(plain->first, std::move(reply));
        return;
      }
    }
    auto parsed = ParseJson(line);
    if (!parsed || !parsed->is_object()) return;
    const auto& o = parsed->get_object();
    auto text_of = [&](std::string_view key, std::string* out) {
      auto it = o.find(key);
      if (it == o.end() || it->value().is_null()) return true;
      if (!it->value().is_string()) return false;
      *out = std::string(it->value().get_string());
      return true;
    };
    std::string event, level, message;
    if (!text_of("event", &event) || !text_of("level", &level) || !text_of("message", &message)) {
      return;
    }
    int64_t id = 0;
    if (auto it = o.find("id"); it != o.end() && !it->value().is_null()) {
      if (it->value().is_int64()) {
        id = it->value().get_int64();
      } else if (it->value().is_uint64() &&
                 it->value().get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
        id = static_cast<int64_t>(it->value().get_uint64());
      } else {
        return;
      }
    }
    Reply reply;
    if (auto it = o.find("error"); it != o.end() && !it->value().is_null()) {
      if (!it->value().is_object()) return;
      const auto& e = it->value().get_object();
      reply.has_error = true;
      if (auto m = e.find("message"); m != e.end() && !m->value().is_null()) {
        if (!m->value().is_string()) return;
        reply.error_message = std::string(m->value().get_string());
      }
    }
    if (event == "log") {
      log_.Info("plugin host " + level + ": " + message);
      return;
    }
    if (auto it = parsed->get_object().find("result"); it != parsed->get_object().end()) {
      reply.result = std::move(it->value());
    }
    Deliver(id, std::move(reply));
  }

  void Deliver(int64_t id, Reply reply) {
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard lock(mu_);
      auto it = waiting_.find(id);
      if (it == waiting_.end()) return;
      slot = std::move(it->second);
      waiting_.erase(it);
    }
    slot->Put(std::move(reply));
  }

  enum class ReadStep { kRead, kAgain, kEnd, kBroken };

  // One read of the child's output into the kept buffer, every whole line
  // in it dispatched. Only the read's holder calls it (reading_).
  //
  // Bytes are read straight into the free room at the end of the buffer,
  // which doubles only when full and is kept between replies: a large reply
  // lands in place instead of passing through a chunk first, and the next
  // one finds the pages already mapped. The buffer never grows past one
  // byte over the longest line, so that bound is exact whatever the sizes
  // of the reads. An overlong line ends the reading for good.
  ReadStep ReadOnce() {
    if (broken_) return ReadStep::kBroken;
    if (!buf_) {
      buf_.reset(new char[kReadChunk]);
      cap_ = kReadChunk;
    }
    if (used_ == cap_) {
      size_t grown = std::min(cap_ * 2, kMaxLine + 1);
      std::unique_ptr<char[]> bigger(new char[grown]);
      std::memcpy(bigger.get(), buf_.get(), used_);
      buf_ = std::move(bigger);
      cap_ = grown;
    }
    ssize_t n = ::read(child_->StdoutFd(), buf_.get() + used_, cap_ - used_);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return ReadStep::kAgain;
    if (n < 0) {
      broken_ = true;
      return ReadStep::kBroken;
    }
    if (n == 0) return ReadStep::kEnd;
    used_ += static_cast<size_t>(n);
    const std::string_view data(buf_.get(), used_);
    size_t start = 0;
    for (size_t nl; (nl = data.find('\n', scanned_)) != std::string::npos; scanned_ = start) {
      Dispatch(data.substr(start, nl - start), results_);
      start = nl + 1;
    }
    if (start > 0) {
      std::memmove(buf_.get(), buf_.get() + start, used_ - start);
      used_ -= start;
    }
    scanned_ = used_;
    if (used_ > kMaxLine) {
      broken_ = true;
      return ReadStep::kBroken;
    }
    return ReadStep::kRead;
  }

  // While its call is the only one in flight, the caller reads the child's
  // output itself rather than sleep until the reader thread, woken by the
  // reply, wakes it in turn: a small call takes one wake-up less. It stops
  // at its own reply, at its context's end or at the end of the output and
  // hands the read back; whatever else it read (a reply to a call that came
  // meanwhile, a log line) was dispatched as the reader would have. The end
  // of the output is left to the reader thread, which settles every call.
  //
  // The reader thread is kept from waking on the reply by the output's
  // watch being parked: it then reports only the output's end, once. The
  // caller leaves it parked when no call waits after its own, so calls one
  // after another park it once (where taking the output out of the watch
  // and putting it back cost two calls each); whoever leaves a waiting call
  // to the reader thread watches the output again first. Output that comes
  // while no call is in flight (the host script writes none then) is read
  // with the next call's, or at the output's end.
  void ReadWhileOnlyCall(const Context& ctx, Slot& slot) {
    if (reader_wake_fd_ < 0 || caller_wake_fd_ < 0 || reader_poll_fd_ < 0) return;
    {
      std::lock_guard lock(mu_);
      if (reading_ != Reading::kNone || waiting_.size() != 1 || failure_) {
        // A caller that reads hands the calls it leaves to the reader
        // thread as it stops; with nobody reading, they go there now.
        if (reading_ == Reading::kNone) WatchOutput();
        return;
      }
      if (!ParkOutput()) return;
      reading_ = Reading::kCaller;
    }
    ReadStep step = ReadStep::kAgain;
    {
      std::stop_callback cancel(ctx.StopToken(), [this] { Signal(caller_wake_fd_); });
      while (!slot.Settled() && !ctx.Done()) {
        timespec left_ts;
        const auto left = ctx.Remaining();
        if (left) {
          left_ts.tv_sec = static_cast<time_t>(left->count() / 1000000000);
          left_ts.tv_nsec = static_cast<long>(left->count() % 1000000000);
        }
        if (!PollOutput(child_->StdoutFd(), caller_wake_fd_, left ? &left_ts : nullptr)) continue;
        step = ReadOnce();
        if (step == ReadStep::kEnd || step == ReadStep::kBroken) break;
      }
    }
    bool wake_reader = step == ReadStep::kEnd || step == ReadStep::kBroken;
    {
      std::lock_guard lock(mu_);
      // Watched again before the read is free when a call still waits:
      // output already there wakes the reader thread, which then finds the
      // read its own.
      if (!waiting_.empty()) WatchOutput();
      reading_ = Reading::kNone;
      // What woke the reader thread while this caller read (a parked
      // watch's end is reported once) is told to it again.
      wake_reader = wake_reader || reader_missed_;
      reader_missed_ = false;
    }
    // An overlong line leaves nothing in the pipe to wake the reader with.
    if (wake_reader) Signal(reader_wake_fd_);
  }

  // The output in the reader thread's watch for reading (true when it is
  // there), or parked: out of it but for its end, reported once. Under mu_.
  bool WatchOutput() { return !output_parked_ || SetWatch(EPOLLIN, false); }
  bool ParkOutput() { return output_parked_ || SetWatch(EPOLLONESHOT, true); }
  bool SetWatch(uint32_t events, bool parked) {
    epoll_event out{.events = events, .data = {.fd = child_->StdoutFd()}};
    if (::epoll_ctl(reader_poll_fd_, EPOLL_CTL_MOD, child_->StdoutFd(), &out) != 0) return false;
    output_parked_ = parked;
    return true;
  }

  // The reader thread's wait: output (while its watch is not parked), its
  // end, or a signal.
  void AwaitOutput() {
    if (reader_poll_fd_ < 0) {
      PollOutput(child_->StdoutFd(), reader_wake_fd_, nullptr);
      return;
    }
    epoll_event events[2];
    const int n = ::epoll_wait(reader_poll_fd_, events, 2, -1);
    for (int i = 0; i < n; ++i) {
      if (events[i].data.fd == reader_wake_fd_) {
        uint64_t count;
        [[maybe_unused]] ssize_t r = ::read(reader_wake_fd_, &count, sizeof count);
      }
    }
  }

  // The reader thread holds the read whenever no caller does, and at the
  // end of the output settles the child and every call waiting on it.
  void ReadLoop() {
    ReadStep step = ReadStep::kAgain;
    for (;;) {
      AwaitOutput();
      {
        std::lock_guard lock(mu_);
        if (reading_ != Reading::kNone) {
          // Only a parked watch's end (or a signal) wakes it while a caller
          // reads, and a parked watch reports its end once.
          reader_missed_ = true;
          continue;
        }
        // The reader thread reads from a watched output, so that what a
        // read leaves wakes it again.
        if (reader_poll_fd_ >= 0) WatchOutput();
        reading_ = Reading::kThread;
      }
      step = ReadOnce();
      {
        std::lock_guard lock(mu_);
        reading_ = Reading::kNone;
      }
      if (step == ReadStep::kEnd || step == ReadStep::kBroken) break;
    }
    // Taken out of service before it is reaped: once a caller can see the
    // child gone, no new call is given to it.
    {
      std::lock_guard lock(mu_);
      output_ended_ = true;
    }
    const bool broken = step == ReadStep::kBroken;
    if (broken) {
      // The child may still be running and writing: it gets the end of its
      // input, then the grace, then the kill, so every waiting call ends.
      child_->CloseStdin();
      if (!child_->WaitExitFor(grace_)) child_->Kill();
    }
    const std::string how = child_->Wait();
    std::map<int64_t, std::shared_ptr<Slot>> waiting;
    {
      std::lock_guard lock(mu_);
      failure_ = how.empty() ? Error::New("插件宿主已退出") : Error::New("插件宿主已退出：" + how);
      waiting.swap(waiting_);
    }
    // Marked exited before the waiting calls hear of it: a caller whose
    // call failed here and who asks again at once must be given a new child,
    // never this one.
    {
      std::lock_guard lock(done_mu_);
      done_ = true;
    }
    done_cv_.notify_all();
    for (auto& [id, slot] : waiting) slot->Put(std::nullopt);
    // A writer blocked on a child that never read is released by the exit.
  }

  std::unique_ptr<procrun::Child> child_;
  Logger log_;
  std::chrono::nanoseconds grace_;
  std::chrono::nanoseconds abort_window_;

  std::mutex done_mu_;
  std::condition_variable done_cv_;
  bool done_ = false;

  std::mutex mu_;
  int64_t next_id_ = 0;
  std::map<int64_t, std::shared_ptr<Slot>> waiting_;
  // Who reads the child's output: the reader thread, the caller of the only
  // call in flight, or nobody at this moment. A caller reads only while the
  // output's watch is parked.
  enum class Reading { kNone, kThread, kCaller } reading_ = Reading::kNone;
  // The output's watch is parked (see ReadWhileOnlyCall).
  bool output_parked_ = false;
  // The reader thread woke while a caller read (its parked end, or a
  // signal): the caller signals it again as it stops.
  bool reader_missed_ = false;
  std::map<std::string, std::string, std::less<>> loaded_;
  int active_ = 0;
  bool retired_ = false;
  // The reader thread read the output's end (or gave the output up): the
  // child is done with, though its exit may not be settled yet.
  bool output_ended_ = false;
  std::optional<Error> failure_;

  std::mutex wq_mu_;
  std::condition_variable wq_cv_;
  std::deque<std::shared_ptr<WriteJob>> wq_;
  bool wq_stop_ = false;
  bool writing_ = false;  // the writer thread holds a line it took from wq_

  // The child's output read and not yet dispatched, and the parser kept for
  // plain results: the read's holder's alone.
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  size_t used_ = 0;
  size_t scanned_ = 0;
  bool broken_ = false;
  ResultParser results_;
  // Signalled to end the wait of the reader thread, and of a caller
  // reading, respectively.
  int reader_wake_fd_ = -1;
  int caller_wake_fd_ = -1;
  // The reader thread's epoll: its wake signal and the child's output.
  int reader_poll_fd_ = -1;

  std::once_flag kill_once_;
  std::jthread killer_;
  std::jthread writer_;
  std::jthread reader_;
};

Host::Host(HostOptions options) : options_(std::move(options)) {
  if (!options_.resolve) {
    options_.resolve = [] {
      std::error_code ec;
      fs::path exe = fs::read_symlink("/proc/self/exe", ec);
      const char* path = std::getenv(kEnvPath);
      return ResolveCommand(ec ? fs::path() : exe, path ? path : "");
    };
  }
  if (!options_.environ_entries) {
    options_.environ_entries = [] {
      std::vector<std::string> out;
      for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
      return out;
    };
  }
  options_.log = options_.log.WithComponent("pluginhost");
}

Host::~Host() { Close(); }

Result<std::pair<std::string, std::vector<std::string>>> Host::Command(const HostCommand& c) const {
  std::vector<std::string> plain = {c.script};
  if (!options_.sandbox) return std::pair{c.node, plain};
  if (sandbox_state_ == 0) {
    procrun::Options probe;
    probe.program = "bwrap";
    probe.args = {"--ro-bind",     "/",           "/",        "--dev", "/dev",
                  "--unshare-all", "--share-net", "/bin/true"};
    probe.timeout = std::chrono::seconds(10);
    auto run = procrun::Run(Context::Background(), probe);
    sandbox_state_ = run && run->Succeeded() ? 1 : -1;
    if (sandbox_state_ < 0) options_.log.Warn("plugin host: sandbox unavailable");
  }
  if (sandbox_state_ < 0) return std::pair{c.node, plain};
  // bwrap itself carries the runner's death signal. The sandboxed child
  // ends at the end of its input, which comes when this program goes, and
  // the group is killed on every stop.
  std::vector<std::string> a = {"--unshare-all", "--share-net"};
  auto ro = [&](const fs::path& p) {
    std::error_code ec;
    if (p.empty() || !fs::exists(p, ec)) return;
    if (fs::is_symlink(p, ec)) {
      a.insert(a.end(), {"--symlink", fs::read_symlink(p, ec).string(), p.string()});
      return;
    }
    a.insert(a.end(), {"--ro-bind", p.string(), p.string()});
  };
  for (const char* sys : {"/usr", "/bin", "/sbin", "/lib", "/lib64", "/etc"}) ro(sys);
  a.insert(a.end(), {"--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp"});
  const fs::path script_dir = fs::path(c.script).parent_path();
  ro(script_dir);
  std::error_code ec;
  const fs::path node_dir = fs::canonical(c.node, ec).parent_path();
  if (!ec && !node_dir.string().starts_with("/usr/")) ro(node_dir.parent_path());
  if (!options_.private_dir.empty()) {
    a.insert(a.end(), {"--bind", options_.private_dir.string(), options_.private_dir.string()});
  }
  for (const auto& d : options_.plugin_dirs) ro(d);
  a.insert(a.end(), {"--chdir", script_dir.string(), "--", c.node, c.script});
  return std::pair{std::string("bwrap"), a};
}

Result<std::shared_ptr<Process>> Host::Acquire(std::string_view plugin_id,
                                               std::string_view revision) const {
  std::lock_guard lock(mu_);
  std::erase_if(retired_, [](const std::shared_ptr<Process>& p) { return p->Exited(); });
  if (current_ && !current_->Accepts(plugin_id, revision)) {
    current_->Retire();
    retired_.push_back(std::move(current_));
    current_.reset();
  }
  if (!current_) {
    ZX_ASSIGN_OR_RETURN(HostCommand command, options_.resolve());
    ZX_ASSIGN_OR_RETURN(auto argv, Command(command));
    std::vector<std::string> env = ChildEnv(options_.environ_entries());
    if (!options_.private_dir.empty()) {
      std::error_code ec;
      fs::create_directories(options_.private_dir, ec);
      ::chmod(options_.private_dir.c_str(), 0700);
      std::erase_if(env, [](const std::string& e) {
        const std::string name = ToUpperAscii(std::string_view(e).substr(0, e.find('=')));
        return name == "HOME" || name == "TMPDIR";
      });
      env.push_back("HOME=" + options_.private_dir.string());
      env.push_back("TMPDIR=" + options_.private_dir.string());
    }
    Logger log = options_.log;
    procrun::ChildOptions co;
    co.program = argv.first;
    co.args = argv.second;
    co.working_dir = fs::path(command.script).parent_path();
    co.env = env;
    if (std::none_of(env.begin(), env.end(),
                     [](const std::string& e) { return e.starts_with("PATH="); })) {
      co.env.push_back("PATH=/usr/bin:/bin");
    }
    co.on_stderr = [log](std::string_view chunk) {
      std::string text = Trim(chunk);
      if (!text.empty()) log.Info("plugin host: " + text);
    };
    auto child = procrun::Child::Start(co);
    if (!child) return Fail(Error::Wrap("启动插件宿主失败", child.error()));
    current_ = std::make_shared<Process>(std::move(*child), options_.log, options_.grace,
                                         options_.abort_window);
  }
  current_->Hold(plugin_id, revision);
  return current_;
}

Status Host::Do(const Context& parent, boost::json::value& reply, std::string_view plugin_id,
                std::string_view revision, std::string_view module_path, std::string_view function,
                const boost::json::value& args) const {
  auto limit = options_.limits.find(function);
  Context ctx = limit != options_.limits.end() ? parent.WithTimeout(limit->second) : parent;
  ZX_RETURN_IF_ERROR(ctx.Err());
  ZX_ASSIGN_OR_RETURN(std::shared_ptr<Process> process, Acquire(plugin_id, revision));
  std::array<char, 80> rev_text;
  const std::string_view rev = ModuleRevision(module_path, rev_text);
  auto raw = process->Call(ctx, module_path.size() + function.size() + rev.size() + kArgsRoom,
                           [&](std::string& line) {
                             line.append(R"({"args":)");
                             AppendJson(line, args);
                             line.append(R"(,"fn":)");
                             AppendJsonString(line, function);
                             line.append(R"(,"module":)");
                             AppendJsonString(line, module_path);
                             if (!rev.empty()) line.append(R"(,"rev":)").append(rev);
                             line.push_back('}');
                           });
  process->Release();
  if (!raw) return Fail(raw.error());
  // A reply without a result decodes as empty input would.
  if (!*raw) return Fail(ParseJson("").error());
  reply = std::move(**raw);
  return Ok();
}

void Host::Close() {
  std::vector<std::shared_ptr<Process>> all;
  {
    std::lock_guard lock(mu_);
    if (current_) all.push_back(std::move(current_));
    current_.reset();
    for (auto& p : retired_) all.push_back(std::move(p));
    retired_.clear();
  }
  std::vector<std::jthread> kills;
  for (auto& p : all) kills.emplace_back([p] { p->Kill(); });
  kills.clear();  // joins
}

namespace {
std::mutex g_program_mu;
std::optional<HostOptions>& ProgramOptions() {
  static std::optional<HostOptions> options;
  return options;
}
std::shared_ptr<Host>& ProgramHostSlot() {
  static std::shared_ptr<Host> host;
  return host;
}
}  // namespace

std::shared_ptr<Host> ProgramHost() {
  std::lock_guard lock(g_program_mu);
  auto& host = ProgramHostSlot();
  if (!host) {
    host = std::make_shared<Host>(ProgramOptions() ? *ProgramOptions() : HostOptions{});
  }
  return host;
}

void ConfigureProgramHost(HostOptions options) {
  std::lock_guard lock(g_program_mu);
  if (!ProgramHostSlot() && !ProgramOptions()) ProgramOptions() = std::move(options);
}

HostOptions WorkspaceHostOptions(const fs::path& data_dir, Logger log) {
  HostOptions o;
  o.private_dir = data_dir / "cache" / "plugin-host";
  o.plugin_dirs = {data_dir / "plugins"};
  o.log = std::move(log);
  return o;
}

}  // namespace zolvex::pluginhost
