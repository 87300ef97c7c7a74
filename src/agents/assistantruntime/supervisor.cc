/*
 * Starts one child process, probes it until it proves its identity, watches for its exit and stops
 * it. StartOwned records the child as active_ and leaves a detached thread to reap it;
 * WaitChildReady polls ProbeOwned, and the endpoint is published only after that succeeds. The
 * reaping thread and StopContext can both retire the child, so each first checks under mu_ that
 * active_ is still the same one. mu_ guards the shared state and is released during every wait,
 * because the reaping thread needs it to finish.
 */
#include "agents/assistantruntime/supervisor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <thread>

#include "agents/assistant/provider.h"
#include "base/kernel/files.h"
#include "base/kernel/json.h"
#include "base/kernel/logger.h"
#include "base/kernel/random.h"
#include "base/kernel/text.h"
#include "system/localipc/agent_endpoint.h"

namespace zolvex::assistantruntime {
namespace {

constexpr std::chrono::milliseconds kPause{20};
// Much shorter than kProbeLimit, so one stuck probe during a start cannot keep the loop from
// noticing that the child has exited.
constexpr std::chrono::milliseconds kStartingProbeLimit{400};
constexpr std::chrono::seconds kProbeLimit{5};
constexpr std::chrono::seconds kStopWait{1};

// Closes the descriptor on whichever path leaves the scope; after an explicit Close the -1 makes
// the destructor do nothing.
struct OwnedFd {
  int fd = -1;
  ~OwnedFd() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// A loopback listener of our own, for the child to take over.
Result<int> ListenLoopback(OwnedFd& out) {
  // Close-on-exec keeps the listener out of other programs started meanwhile; the child gets it
  // through pass_fd.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Error::Errno("socket"));
  // Stored at once, so that the error returns below close it.
  out.fd = fd;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    return Fail(Error::Errno("listen tcp 127.0.0.1:0"));
  }
  if (::listen(fd, 64) != 0) return Fail(Error::Errno("listen tcp 127.0.0.1:0"));
  socklen_t len = sizeof a;
  // The port was left at 0, so the kernel picked one at bind; this reads back which.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return Fail(Error::Errno("getsockname"));
  }
  return static_cast<int>(ntohs(a.sin_port));
}

// Removes a socket the child left behind (it cannot when it is killed).
void RemoveSocketFile(const std::string& path) {
  if (path.empty()) return;
  struct stat st {};
  // lstat does not follow a symbolic link, and only a socket owned by this user is removed, so
  // another kind of file at the path stays.
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid()) {
    ::unlink(path.c_str());
  }
}

}  // namespace

void DoneSignal::Fire() {
  {
    std::lock_guard lock(mu_);
    fired_ = true;
  }
  cv_.notify_all();
}

bool DoneSignal::Fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

bool DoneSignal::WaitFor(std::chrono::nanoseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return fired_; });
}

bool DoneSignal::WaitContext(const Context& ctx) const {
  std::unique_lock lock(mu_);
  return ctx.Wait(cv_, lock, [&] { return fired_; });
}

std::string InstanceProof(std::string_view nonce) {
  // An empty nonce has no proof; ProbeOwned refuses one beforehand, so a missing instance can
  // never match an empty proof.
  if (nonce.empty()) return {};
  return assistant::DigestHex(nonce).substr(0, 16);
}

std::string PipeSyntheticBaseURL(std::string_view pipe_path) {
  return "http://pipe-" + assistant::DigestHex(pipe_path).substr(0, 16) + ".invalid";
}

Error UnexpectedHostExitError(const std::string& exit_text) {
  if (exit_text.empty()) return Error::New("宿主进程意外退出");
  return Error::Wrap("宿主进程意外退出", Error::New(exit_text));
}

// Asks the child for its health and believes a 200 only if it returns the digest of the nonce.
// With a socket the target also names the process that must be serving it. A failed exchange or a
// wrong proof gives a blank result with ok false.
HostHealth ProbeOwned(const Context& ctx, const std::string& base_url, const std::string& pipe_path,
                      pid_t peer_pid, const std::string& nonce, const std::string& host_token) {
  std::string base = Trim(base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty() || nonce.empty()) return {};
  localipc::EndpointRequest req;
  req.method = "GET";
  req.url = base + "/health";
  if (!host_token.empty()) req.headers.emplace_back("X-Zolvex-Agent-Token", host_token);
  req.headers.emplace_back("X-Zolvex-Instance-Nonce", nonce);
  req.body_limit = 16384;
  localipc::EndpointTarget target{Trim(pipe_path), Trim(pipe_path).empty(),
                                  Trim(pipe_path).empty() ? 0 : peer_pid};
  auto res = localipc::EndpointRoundTrip(ctx.WithTimeout(kProbeLimit), target, req);
  if (!res) return {};
  HostHealth h;
  std::optional<bool> ok;
  if (auto body = ParseJsonObject(res->body)) {
    if (auto v = JsonBool(*body, "busy")) h.busy = *v;
    ok = JsonBool(*body, "ok");
    h.model = JsonString(*body, "model").value_or("");
    h.reason = JsonString(*body, "reason").value_or("");
    h.instance = JsonString(*body, "instance").value_or("");
  }
  if (res->status == 200) {
    if (h.instance != InstanceProof(nonce)) return {};
    // A proven 200 without an "ok" field counts as healthy.
    h.ok = ok.value_or(true);
    return h;
  }
  // Other statuses are never ok, but keep the reason, model and busy flag from the body.
  h.ok = false;
  return h;
}

// The caller holds mu_. A child counts as running from its start, before it is ready.
bool Supervisor::RunningLocked() const {
  return active_ != nullptr && active_->proc != nullptr && !active_->done.Fired();
}

// The caller holds mu_. pipe_mode_ is kept on purpose, since DialTarget needs it to refuse TCP
// while no child runs.
void Supervisor::ClearIdentityLocked() {
  endpoint_.clear();
  pipe_path_.clear();
  nonce_.clear();
  if (active_ && active_->proc) active_->proc->CloseStdin();
}

// Returns Ok without doing anything if a child already runs. Otherwise it prepares the endpoint,
// starts the child, waits for readiness and then publishes the address; a child that fails to
// become ready is stopped before the error is returned.
Status Supervisor::StartOwned(const Context& ctx, const std::string& fingerprint,
                              std::chrono::milliseconds ready_timeout, const EnvFunction& env,
                              const std::string& host_token, const HostConfig& config) {
  ZX_RETURN_IF_ERROR(ctx.Err());
  {
    std::lock_guard lock(mu_);
    if (RunningLocked()) return Ok();
    starting_ = true;
  }
  // Lowers starting_ on every return from here on. It locks mu_ itself, which works at the end
  // because the last lock_guard is declared later and so is released first.
  struct ClearStarting {
    Supervisor* s;
    ~ClearStarting() {
      std::lock_guard lock(s->mu_);
      s->starting_ = false;
    }
  } clear_starting{this};

  ZX_ASSIGN_OR_RETURN(std::string nonce, RandomHex(16));
  std::string pipe = localipc::AgentHostEndpoint(env_);
  std::string base_url;
  int port = 0;
  OwnedFd listener;
  if (!pipe.empty()) {
    const std::filesystem::path dir = std::filesystem::path(pipe).parent_path();
    ZX_RETURN_IF_ERROR(MakeDirs(dir, 0700));
    ZX_RETURN_IF_ERROR(MakePrivateDir(dir));
    base_url = PipeSyntheticBaseURL(pipe);
  } else {
    ZX_ASSIGN_OR_RETURN(port, ListenLoopback(listener));
    base_url = "http://127.0.0.1:" + std::to_string(port);
  }
  ZX_ASSIGN_OR_RETURN(std::vector<std::string> parts, CommandParts(config));

  procrun::ChildOptions options;
  options.program = parts[0];
  options.args.assign(parts.begin() + 1, parts.end());
  // The child is told descriptor 3 when it takes over a listener, and nothing when it has a socket
  // path; port is 0 in that case.
  options.env = env(port, nonce, listener.fd >= 0 ? "3" : "", pipe);
  options.output_to_stderr = true;
  options.pass_fd = listener.fd;

  auto child = std::make_shared<ChildProcess>();
  {
    std::lock_guard lock(mu_);
    // Checked again because mu_ was free during the preparation. Starting and recording the child
    // under one lock leaves no moment in which it runs unknown to a stop.
    ZX_RETURN_IF_ERROR(ctx.Err());
    if (RunningLocked()) return Ok();
    auto started = procrun::Child::Start(options);
    if (!started) {
      last_err_ = started.error();
      failed_fingerprint_ = fingerprint;
      failed_at_ = std::chrono::system_clock::now();
      return Fail(started.error());
    }
    child->proc = std::move(*started);
    child->pid = child->proc->Pid();
    active_ = child;
    fingerprint_ = fingerprint;
    launched_at_ = std::chrono::system_clock::now();
    last_err_.reset();
    nonce_ = nonce;
    // Stays empty until the child is ready, so GetState does not show an address too early.
    endpoint_.clear();
    pipe_path_ = pipe;
    pipe_mode_ = !pipe.empty();
  }
  // The child has its own copy. Were this one kept, the port would go on accepting connections
  // after the child's death.
  listener.Close();
  // The thread holds both objects alive until the child is reaped. State is cleared before done
  // fires, so whoever waited on done sees the exit already recorded.
  std::thread([self = shared_from_this(), child] {
    std::string text = child->proc->Wait();
    self->FinishChildExit(child, text);
    child->done.Fire();
  }).detach();

  const auto limit =
      ready_timeout.count() > 0 ? ready_timeout : std::chrono::milliseconds(kDefaultReadyTimeout);
  Status ready = WaitChildReady(ctx, base_url, pipe, child->pid, nonce, limit, host_token, *child);
  if (!ready) {
    {
      std::lock_guard lock(mu_);
      last_err_ = ready.error();
      // A cancelled start says nothing about the provider, so its fingerprint is not marked as
      // failed.
      if (!ctx.Done()) {
        failed_fingerprint_ = fingerprint;
        failed_at_ = std::chrono::system_clock::now();
      }
    }
    (void)StopContext(ctx);
    return ready;
  }
  std::lock_guard lock(mu_);
  // The child may have exited or been stopped between the good probe and this lock, so its record
  // is checked once more before the address is published.
  if (active_ != child || child->exited || child->stopping) {
    Error err = UnexpectedHostExitError(child->wait_err);
    if (!child->stopping && active_ == nullptr) {
      last_err_ = err;
      ProcessLogger().Warn("assistantruntime: agent-host exited immediately after health check: " +
                           child->wait_err);
    }
    if (child->stopping) return Fail(kErrCanceled);
    return Fail(err);
  }
  // From now on FinishChildExit records an exit as unexpected; before this, the start itself
  // reports the failure.
  child->ready = true;
  endpoint_ = base_url;
  pipe_path_ = pipe;
  last_err_.reset();
  failed_fingerprint_.clear();
  failed_at_ = {};
  return Ok();
}

Status Supervisor::WaitChildReady(const Context& ctx, const std::string& base_url,
                                  const std::string& raw_pipe, pid_t pid, const std::string& nonce,
                                  std::chrono::milliseconds limit, const std::string& host_token,
                                  const ChildProcess& child) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::string pipe = Trim(raw_pipe);
  bool secured = pipe.empty();
  const std::string proof = InstanceProof(nonce);
  // Waits 20 ms in slices of 5 ms, so an exit ends the pause immediately and a cancellation is
  // noticed within one slice.
  auto pause = [&]() -> Status {
    const auto until = std::chrono::steady_clock::now() + kPause;
    while (std::chrono::steady_clock::now() < until) {
      if (child.done.WaitFor(std::chrono::milliseconds(5))) return Fail(kErrExitedBeforeReady);
      ZX_RETURN_IF_ERROR(ctx.Err());
    }
    return Ok();
  };
  while (std::chrono::steady_clock::now() < deadline) {
    if (child.done.Fired()) return Fail(kErrExitedBeforeReady);
    ZX_RETURN_IF_ERROR(ctx.Err());
    // No probe is sent until the socket's permissions are tightened, because the probe carries the
    // host token. Transient failures are retried until the deadline; others end the start.
    if (!secured) {
      Status tightened = localipc::TightenEndpointSecurity(pipe);
      if (!tightened) {
        if (!localipc::IsTransientPlatformSecurityError(tightened.error())) {
          return Fail(Error::Wrap("收紧本地命名管道权限失败", tightened.error()));
        }
        ZX_RETURN_IF_ERROR(pause());
        continue;
      }
      secured = true;
    }
    HostHealth h =
        ProbeOwned(ctx.WithTimeout(kStartingProbeLimit), base_url, pipe, pid, nonce, host_token);
    if (h.ok && h.instance == proof) return Ok();
    ZX_RETURN_IF_ERROR(pause());
  }
  // A last look, so that an exit or a cancellation at the deadline is not reported as a timeout.
  if (child.done.Fired()) return Fail(kErrExitedBeforeReady);
  ZX_RETURN_IF_ERROR(ctx.Err());
  return Fail(kErrNotReadyInTime);
}

void Supervisor::FinishChildExit(const std::shared_ptr<ChildProcess>& child,
                                 const std::string& exit_text) {
  std::string pipe;
  {
    std::lock_guard lock(mu_);
    child->exited = true;
    child->wait_err = exit_text;
    // False when a stop gave up waiting and already dropped this child; pipe then stays empty and
    // no socket file is touched.
    if (active_ == child) {
      const bool pipe_mode = pipe_mode_;
      pipe = pipe_path_;
      ClearIdentityLocked();
      active_.reset();
      if (!child->stopping) {
        const std::string where = "(pid=" + std::to_string(child->pid) +
                                  ", pipe=" + (pipe_mode ? "true" : "false") + "): " + exit_text;
        if (child->ready) {
          last_err_ = UnexpectedHostExitError(exit_text);
          ProcessLogger().Warn("assistantruntime: agent-host exited unexpectedly " + where);
        } else {
          ProcessLogger().Warn("assistantruntime: agent-host exited before ready " + where);
        }
      }
    }
  }
  RemoveSocketFile(pipe);
}

// The context is not consulted, so a start that was cancelled can still clean up its child; the
// wait is bounded by kStopWait instead.
Status Supervisor::StopContext(const Context&) {
  std::shared_ptr<ChildProcess> child;
  std::string pipe;
  {
    std::lock_guard lock(mu_);
    if (active_ == nullptr || active_->proc == nullptr) {
      ClearIdentityLocked();
      return Ok();
    }
    child = active_;
    pipe = pipe_path_;
    // Set before the kill, so the reaping thread does not log this exit as unexpected.
    child->stopping = true;
    child->proc->CloseStdin();
    child->proc->Kill();
  }
  // Waited for without mu_, which FinishChildExit must take before done can fire.
  const bool done = child->done.WaitFor(kStopWait);
  {
    std::lock_guard lock(mu_);
    // Still true only if the reaping thread has not finished; the child is dropped here even when
    // the wait timed out.
    if (active_ == child) {
      ClearIdentityLocked();
      active_.reset();
    }
  }
  RemoveSocketFile(pipe);
  if (!done) return Fail(kErrStopTimedOut);
  return Ok();
}

void Supervisor::ClearFailure() {
  std::lock_guard lock(mu_);
  last_err_.reset();
  failed_fingerprint_.clear();
  failed_at_ = {};
}

State Supervisor::GetState() const {
  std::lock_guard lock(mu_);
  State s;
  s.running = RunningLocked();
  s.starting = starting_;
  s.fingerprint = fingerprint_;
  s.launched_at = launched_at_;
  s.last_error = last_err_;
  s.failed_fingerprint = failed_fingerprint_;
  s.failed_at = failed_at_;
  s.endpoint = endpoint_;
  return s;
}

bool Supervisor::Running() const {
  std::lock_guard lock(mu_);
  return RunningLocked();
}

pid_t Supervisor::Pid() const {
  std::lock_guard lock(mu_);
  return active_ ? active_->pid : 0;
}

pid_t Supervisor::PeerPid() const { return Pid(); }

std::pair<std::string, std::string> Supervisor::Identity() const {
  std::lock_guard lock(mu_);
  if (!RunningLocked()) return {};
  return {endpoint_, nonce_};
}

std::pair<std::string, bool> Supervisor::DialTarget() const {
  std::lock_guard lock(mu_);
  // An empty path together with true means socket mode without a child, which callers must not
  // treat as leave to use TCP.
  if (!RunningLocked()) return {"", pipe_mode_};
  return {pipe_path_, pipe_mode_ || !pipe_path_.empty()};
}

}  // namespace zolvex::assistantruntime
