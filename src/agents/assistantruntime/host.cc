/*
 * Starts, restarts and stops one agent child process through a Supervisor, and builds the clients
 * and requests that talk to it. A start notes the current generation, waits for the lifecycle
 * lock, then registers a cancellable context; if a stop or restart has raised the generation
 * meanwhile, the start is refused. The lifecycle lock covers the slow work on the child, while
 * start_control_mu_ is held briefly for the generation, the closed flag, the stop count and the
 * pending background launch. Background launches run on detached threads that are counted, so that
 * destruction can wait for them.
 */
#include "agents/assistantruntime/host.h"

#include <unistd.h>

#include <climits>
#include <thread>

#include "agents/assistantruntime/host_error.h"
#include "agents/assistantruntime/supervisor.h"
#include "base/kernel/environment_names.h"
#include "base/kernel/logger.h"
#include "base/kernel/text.h"

namespace zolvex::assistantruntime {
namespace {

// Runs `f` on every way out of the scope: the lifecycle lock and a begun
// start are released however a lifecycle operation ends.
template <class F>
struct OnExit {
  F f;
  ~OnExit() { f(); }
};
// Lets a guard be declared from a lambda without naming the lambda's type.
template <class F>
OnExit(F) -> OnExit<F>;

// How long EnsureAsync keeps answering with the remembered error after a failed start with the
// same provider fingerprint.
constexpr std::chrono::seconds kSameProviderRetry{15};

// prefix + the cause's text, the cause still reachable.
Error Around(std::string_view prefix, const Error& cause) {
  return Error::WithIdentity(Error::New(std::string(prefix) + cause.Text()), cause);
}

}  // namespace

// Marks the end of one background launch. FinishAsyncLaunch fires it; Stop and StopContext wait on
// it before they take the lifecycle lock.
struct Host::Signal : DoneSignal {};

// The environment wins only when address, key and model are all non-blank; with just two of them
// set, the resolver is asked instead. The second value is the reason for having no provider, and
// StartContext goes ahead only when it is empty. A resolver error other than UnavailableError is
// reported as "not configured".
std::pair<assistant::Provider, std::string> ResolveProvider(const EnvLookup& env,
                                                            const ProviderResolver& resolver) {
  const std::string base = Trim(env(kEnvZolvexAgentBaseURL));
  const std::string key = Trim(env(kEnvZolvexAgentAPIKey));
  const std::string model = Trim(env(kEnvZolvexAgentModel));
  const std::string protocol = Trim(env(kEnvZolvexAgentProtocol));
  if (!base.empty() && !key.empty() && !model.empty()) {
    assistant::Provider p;
    p.channel_id = "env";
    p.channel_name = "环境变量";
    p.model = model;
    p.model_key = model;
    p.protocol = protocol.empty() ? "chat-completion" : protocol;
    p.base_url = base;
    p.api_key = key;
    return {p, ""};
  }
  if (resolver) {
    auto resolved = resolver();
    if (resolved) return {*resolved, ""};
    if (const auto* u = resolved.error().As<assistant::UnavailableError>()) return {{}, u->reason};
  }
  return {{}, modelcatalog::kAssistantModelNotConfigured};
}

// Without a provider resolver the options stay at their defaults and data_dir is not taken over
// either. The process environment is looked up on each call of the stored resolver, not once here.
Options OptionsForWorkspace(std::string data_dir, ProviderResolver workspace_provider) {
  Options o;
  if (!workspace_provider) return o;
  o.data_dir = std::move(data_dir);
  o.resolve_provider = [resolver = std::move(workspace_provider)] {
    return assistantruntime::ResolveProvider(ProcessEnv(), resolver);
  };
  return o;
}

// The member initialiser runs before the body fills in opts_.env, so the supervisor's argument
// needs its own fallback to the process environment.
Host::Host(Options options)
    : opts_(std::move(options)),
      proc_(std::make_shared<Supervisor>(opts_.env ? opts_.env : ProcessEnv())) {
  if (!opts_.env) opts_.env = ProcessEnv();
}

// Stopping is limited to five seconds, but the wait for background tasks has no limit: their
// threads use this object, so it must not go away before the count reaches zero.
Host::~Host() {
  (void)StopContext(Context::Background().WithTimeout(std::chrono::seconds(5)));
  std::unique_lock lock(tasks_mu_);
  tasks_cv_.wait(lock, [&] { return tasks_ == 0; });
}

// ---- Sources

std::string Host::HostToken() const {
  // A supplied token function decides alone: when it returns a blank, neither the environment nor
  // the token file is tried.
  if (opts_.host_token) return Trim(opts_.host_token());
  return ReadHostToken(opts_.env(kEnvZolvexAgentHostToken), opts_.data_dir);
}

// Any failure gives an empty path, for which BundledConfig finds nothing, so only a stored command
// can then be used.
std::string Host::Executable() const {
  if (opts_.executable) {
    auto path = opts_.executable();
    return path ? *path : std::string();
  }
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : self.string();
}

EnvSources Host::Sources() const {
  EnvSources s;
  s.data_dir = opts_.data_dir;
  s.environ = opts_.environ ? opts_.environ() : ProcessEnviron();
  s.backend_addr = opts_.backend_addr ? opts_.backend_addr() : opts_.env(kEnvZadavuBackendAddr);
  s.host_token = HostToken();
  return s;
}

// A stored command takes precedence over the shipped one. When it is blank, the shipped command
// and arguments are taken together while the stored model is kept. The flag is also true for a
// stored file whose command is blank and has no shipped replacement, which is why HasCommand
// checks the command as well.
std::pair<HostConfig, bool> Host::EffectiveConfig() const {
  auto stored = ReadHostConfig(opts_.data_dir);
  bool ok = stored.has_value();
  HostConfig config = stored.value_or(HostConfig{});
  if (Trim(config.host_command).empty()) {
    HostConfig bundled =
        BundledConfig(Executable(), Trim(opts_.goos).empty() ? kDefaultPlatform : opts_.goos);
    if (!bundled.host_command.empty()) {
      config.host_command = bundled.host_command;
      config.host_args = bundled.host_args;
      ok = true;
    }
  }
  return {config, ok};
}

Status Host::WriteConfig(std::string model, std::string host_command,
                         std::optional<std::vector<std::string>> host_args,
                         std::string updated_at) {
  return WriteHostConfig(opts_.data_dir, {std::move(model), std::move(host_command),
                                          std::move(host_args), std::move(updated_at)});
}

bool Host::HasCommand() const {
  auto [config, ok] = EffectiveConfig();
  return ok && !Trim(config.host_command).empty();
}

std::pair<assistant::Provider, std::string> Host::ResolveProvider() const {
  if (opts_.resolve_provider) return opts_.resolve_provider();
  // The qualification is needed because the member of the same name hides the free function.
  return assistantruntime::ResolveProvider(opts_.env, nullptr);
}

// ---- Locks and generations

uint64_t Host::Generation() const {
  std::lock_guard lock(start_control_mu_);
  return start_gen_;
}

// The lock is a flag with a condition variable, not a mutex held throughout, so that a waiter can
// give up when its context ends. After success the caller must call UnlockLifecycle exactly once.
Status Host::LockLifecycle(const Context& ctx) {
  std::unique_lock lock(lifecycle_mu_);
  if (!ctx.Wait(lifecycle_cv_, lock, [&] { return !lifecycle_held_; })) {
    ZX_RETURN_IF_ERROR(ctx.Err());
    return Fail(kErrCanceled);
  }
  lifecycle_held_ = true;
  return Ok();
}

void Host::UnlockLifecycle() {
  {
    std::lock_guard lock(lifecycle_mu_);
    lifecycle_held_ = false;
  }
  lifecycle_cv_.notify_all();
}

// Must be called with the lifecycle lock held. The checks and the registration share one critical
// section, so a stop either is seen here or finds the registered context and cancels it. With
// report_closed a closed host gives the "stopping" error, otherwise plain cancellation.
Result<Context> Host::BeginStartLocked(const Context& ctx, uint64_t gen, bool report_closed) {
  std::lock_guard lock(start_control_mu_);
  if (closed_ || stopping_count_ > 0 || start_gen_ != gen) {
    if (closed_ && report_closed) return Fail(NewHostError(kHostStopping));
    return Fail(kErrCanceled);
  }
  Context derived = ctx.WithCancel();
  active_start_ = derived;
  return derived;
}

void Host::EndStart(uint64_t gen) {
  std::optional<Context> ended;
  {
    std::lock_guard lock(start_control_mu_);
    // A different generation means that a canceller has already taken the context out and cancels
    // it itself.
    if (start_gen_ == gen) {
      ended = std::move(active_start_);
      active_start_.reset();
    }
  }
  if (ended) ended->Cancel();
}

// Raising the generation turns away starts still queued for the lifecycle lock; cancelling the
// context reaches the one already under way. A start that noted generation 4 is refused once this
// makes it 5. The cancel happens after the mutex is released, so whatever it wakes can take that
// mutex.
void Host::CancelInFlightStart() {
  std::optional<Context> taken;
  {
    std::lock_guard lock(start_control_mu_);
    ++start_gen_;
    taken = std::move(active_start_);
    active_start_.reset();
  }
  if (taken) taken->Cancel();
}

// ---- Starting

Status Host::StartOwned(const Context& ctx, std::string_view ops_url,
                        std::string_view desktop_token, const assistant::Provider& provider) {
  {
    // The host may have been closed after BeginStartLocked let this start through.
    std::lock_guard lock(start_control_mu_);
    if (closed_) return Fail(NewHostError(kHostStopping));
  }
  std::string ops_pipe;
  {
    std::shared_lock lock(ops_pipe_mu_);
    ops_pipe = ops_pipe_;
  }
  const std::string fingerprint = assistant::Fingerprint(provider);
  const std::string token = HostToken();
  EnvSources sources = Sources();
  LaunchInputs base;
  base.provider = provider;
  base.ops_pipe = ops_pipe;
  base.ops_url = std::string(ops_url);
  base.desktop_token = std::string(desktop_token);
  // The callback holds its own copies, and each call fills in a fresh copy of the base inputs, so
  // the port, nonce or socket of one call never carries over to the next.
  EnvFunction env = [sources = std::move(sources), base](int port, const std::string& nonce,
                                                         const std::string& listen_fd,
                                                         const std::string& pipe) {
    LaunchInputs in = base;
    in.port = port;
    in.nonce = nonce;
    in.listen_fd = listen_fd;
    in.pipe_path = pipe;
    return BuildEnv(sources, in);
  };
  return proc_->StartOwned(ctx, fingerprint, opts_.ready_timeout, env, token,
                           EffectiveConfig().first);
}

Status Host::Start(std::string_view ops_url, std::string_view desktop_token) {
  return StartContext(Context::Background(), ops_url, desktop_token);
}

// Having no command or no usable provider is not an error here: the call returns success with
// nothing started. Launch, in contrast, reports a missing command.
Status Host::StartContext(const Context& ctx, std::string_view ops_url,
                          std::string_view desktop_token) {
  ZX_RETURN_IF_ERROR(ctx.Err());
  // The generation is read before waiting for the lock. Read afterwards, it would already include
  // a stop that arrived during the wait, and that stop could no longer refuse this start.
  const uint64_t gen = Generation();
  ZX_RETURN_IF_ERROR(LockLifecycle(ctx));
  const OnExit unlock{[this] { UnlockLifecycle(); }};
  ZX_RETURN_IF_ERROR(ctx.Err());
  ZX_ASSIGN_OR_RETURN(Context derived, BeginStartLocked(ctx, gen, false));
  // Guards run in reverse order of declaration, so the start is deregistered before the lifecycle
  // lock is released and the next start cannot find a stale context.
  const OnExit end{[this, gen] { EndStart(gen); }};
  if (!HasCommand()) return Ok();
  auto [provider, reason] = ResolveProvider();
  if (!reason.empty()) return Ok();
  return StartOwned(derived, ops_url, desktop_token, provider);
}

Status Host::Launch(std::string_view ops_url, std::string_view desktop_token,
                    const assistant::Provider& provider) {
  const uint64_t gen = Generation();
  ZX_RETURN_IF_ERROR(LockLifecycle(Context::Background()));
  const OnExit unlock{[this] { UnlockLifecycle(); }};
  ZX_ASSIGN_OR_RETURN(Context derived, BeginStartLocked(Context::Background(), gen, true));
  const OnExit end{[this, gen] { EndStart(gen); }};
  if (!HasCommand()) return Fail(NewHostError(kHostCommandMissing));
  return StartOwned(derived, ops_url, desktop_token, provider);
}

// ---- Stopping

Status Host::Stop() {
  std::shared_ptr<Signal> pending;
  {
    std::lock_guard lock(start_control_mu_);
    // A count, not a flag, so that overlapping stops keep starts refused until the last one is
    // done. It is raised in the same section that reads the pending launch, so no newer background
    // launch can begin unnoticed.
    ++stopping_count_;
    pending = async_done_;
  }
  CancelInFlightStart();
  if (pending) pending->WaitContext(Context::Background());
  Status result = LockLifecycle(Context::Background());
  if (result) {
    result = proc_->StopContext(Context::Background());
    // Forgetting the failure lets the next EnsureAsync try at once instead of returning the old
    // error.
    proc_->ClearFailure();
    UnlockLifecycle();
  }
  {
    std::lock_guard lock(start_control_mu_);
    --stopping_count_;
  }
  return result;
}

Status Host::StopContext(const Context& ctx) {
  std::shared_ptr<Signal> pending;
  {
    std::lock_guard lock(start_control_mu_);
    closed_ = true;
    pending = async_done_;
  }
  CancelInFlightStart();
  if (pending) pending->WaitContext(ctx);
  // If the lock cannot be had in time, the supervisor is still told to stop the child before the
  // error is returned.
  if (auto locked = LockLifecycle(ctx); !locked) {
    (void)proc_->StopContext(ctx);
    return Fail(Around("停止内置创作助手宿主超时：", locked.error()));
  }
  Status result = Ok();
  if (proc_->Running()) {
    if (auto stopped = proc_->StopContext(ctx); !stopped) {
      // The context tells the two failures apart: if it has ended, the error is worded as a
      // timeout, otherwise as a failed stop.
      if (auto done = ctx.Err(); !done) {
        result = Fail(Around("停止内置创作助手宿主超时：", done.error()));
      } else {
        result = Fail(Around("停止内置创作助手宿主：", stopped.error()));
      }
    }
  }
  UnlockLifecycle();
  return result;
}

// ---- Ensure and restart

Result<bool> Host::EnsureStart(uint64_t gen, std::string ops_url, std::string desktop_token,
                               bool restart_on_change, assistant::Provider provider) {
  ZX_RETURN_IF_ERROR(LockLifecycle(Context::Background()));
  const OnExit unlock{[this] { UnlockLifecycle(); }};
  ZX_ASSIGN_OR_RETURN(Context derived, BeginStartLocked(Context::Background(), gen, true));
  const OnExit end{[this, gen] { EndStart(gen); }};
  if (!HasCommand()) return Fail(NewHostError(kHostCommandMissing));
  if (proc_->Running()) {
    const std::string running = proc_->GetState().fingerprint;
    if (running.empty() || running == assistant::Fingerprint(provider) || !restart_on_change) {
      return false;
    }
    ZX_RETURN_IF_ERROR(proc_->StopContext(derived));
  }
  ZX_RETURN_IF_ERROR(StartOwned(derived, ops_url, desktop_token, provider));
  return true;
}

Result<bool> Host::Ensure(std::string_view ops_url, std::string_view desktop_token,
                          bool restart_on_change, const assistant::Provider& provider) {
  {
    std::lock_guard lock(start_control_mu_);
    if (closed_) return Fail(NewHostError(kHostStopping));
  }
  // A start already in progress counts as success and is not waited for, even if it uses another
  // provider.
  if (GetState().starting) return true;
  return EnsureStart(Generation(), std::string(ops_url), std::string(desktop_token),
                     restart_on_change, provider);
}

// Admits one background launch at a time. Checking for a stop and setting async_done_ happen under
// the same mutex, so a stop either blocks the launch here or finds its signal to wait on. In
// restart mode the generation is raised first and the new value handed out, which voids an
// ordinary start in progress but not this launch.
Host::AsyncLaunch Host::TryBeginAsyncLaunch(bool restart_mode) {
  std::optional<Context> taken;
  AsyncLaunch out{AsyncOutcome::kBegun, 0, nullptr};
  {
    std::lock_guard lock(start_control_mu_);
    if (closed_) return {AsyncOutcome::kClosed, 0, nullptr};
    if (stopping_count_ > 0) return {AsyncOutcome::kStopping, 0, nullptr};
    if (async_done_ || (!restart_mode && proc_->GetState().starting)) {
      return {AsyncOutcome::kAlreadyStarting, 0, nullptr};
    }
    if (restart_mode) {
      ++start_gen_;
      taken = std::move(active_start_);
      active_start_.reset();
    }
    out.gen = start_gen_;
    async_done_ = std::make_shared<Signal>();
    out.done = async_done_;
  }
  if (taken) taken->Cancel();
  return out;
}

void Host::FinishAsyncLaunch(const std::shared_ptr<Signal>& done) {
  {
    std::lock_guard lock(start_control_mu_);
    // The pointer is cleared before the signal fires, so a woken waiter no longer sees this launch
    // as pending. The comparison leaves any other launch's signal alone.
    if (async_done_ == done) async_done_.reset();
  }
  done->Fire();
}

void Host::RunAsync(std::function<void()> task) {
  {
    // Counted before the thread exists, otherwise the destructor could see zero and return while
    // the task was about to run.
    std::lock_guard lock(tasks_mu_);
    ++tasks_;
  }
  std::thread([this, task = std::move(task)] {
    task();
    // The notification is sent with the mutex held, so the destructor cannot wake and destroy the
    // condition variable while it is still being notified.
    std::lock_guard lock(tasks_mu_);
    --tasks_;
    tasks_cv_.notify_all();
  }).detach();
}

// Returns true while a start is pending or begun and false when a child is running or a stop is in
// progress.
Result<bool> Host::EnsureAsync(std::string_view ops_url, std::string_view desktop_token,
                               const assistant::Provider& provider) {
  {
    std::lock_guard lock(start_control_mu_);
    if (closed_) return Fail(NewHostError(kHostStopping));
  }
  if (!HasCommand()) return Fail(NewHostError(kHostCommandMissing));
  State st = proc_->GetState();
  // A child spawned but not yet ready is still starting, not running.
  if (st.starting) return true;
  if (st.running) return false;
  // The error is repeated only for the provider that failed. With a failure at second 0, a call at
  // second 10 gets the stored error and a call at second 15 starts again; another provider is
  // tried immediately.
  if (st.last_error && st.failed_fingerprint == assistant::Fingerprint(provider) &&
      std::chrono::system_clock::now() - st.failed_at < kSameProviderRetry) {
    return Fail(*st.last_error);
  }
  AsyncLaunch launch = TryBeginAsyncLaunch(false);
  switch (launch.outcome) {
    case AsyncOutcome::kAlreadyStarting:
      return true;
    case AsyncOutcome::kStopping:
      return false;
    case AsyncOutcome::kClosed:
      return Fail(NewHostError(kHostStopping));
    case AsyncOutcome::kBegun:
      break;
  }
  // The string views are copied into the task because it can outlive the caller's buffers. The
  // signal fires after EnsureStart has returned and so released the lifecycle lock.
  RunAsync(
      [this, launch, ops = std::string(ops_url), token = std::string(desktop_token), provider] {
        (void)EnsureStart(launch.gen, ops, token, true, provider);
        FinishAsyncLaunch(launch.done);
      });
  return true;
}

Status Host::RestartWithGen(uint64_t gen, std::string ops_url, std::string desktop_token,
                            assistant::Provider provider, bool async_mode) {
  ZX_RETURN_IF_ERROR(LockLifecycle(Context::Background()));
  const OnExit unlock{[this] { UnlockLifecycle(); }};
  ZX_ASSIGN_OR_RETURN(Context derived, BeginStartLocked(Context::Background(), gen, true));
  const OnExit end{[this, gen] { EndStart(gen); }};
  if (!HasCommand()) return Fail(NewHostError(kHostCommandMissing));
  // Only a background restart spares a child that answers the probe as healthy and busy; it then
  // returns success with the old child still running. A direct restart stops it regardless.
  if (async_mode && proc_->Running()) {
    HostHealth h = Probe(derived);
    if (h.ok && h.busy) return Ok();
  }
  ZX_RETURN_IF_ERROR(proc_->StopContext(derived));
  return StartOwned(derived, ops_url, desktop_token, provider);
}

Status Host::Restart(std::string_view ops_url, std::string_view desktop_token,
                     const assistant::Provider& provider) {
  proc_->ClearFailure();
  CancelInFlightStart();
  // Read after the cancel above has raised the generation; the earlier value would make this
  // restart refuse itself.
  return RestartWithGen(Generation(), std::string(ops_url), std::string(desktop_token), provider,
                        false);
}

Status Host::RestartAsync(std::string_view ops_url, std::string_view desktop_token,
                          const assistant::Provider& provider) {
  {
    std::lock_guard lock(start_control_mu_);
    if (closed_) return Fail(NewHostError(kHostStopping));
  }
  if (!HasCommand()) return Fail(NewHostError(kHostCommandMissing));
  AsyncLaunch launch = TryBeginAsyncLaunch(true);
  if (launch.outcome == AsyncOutcome::kClosed) return Fail(NewHostError(kHostStopping));
  // A stop in progress or another pending launch also gives success, although nothing is started
  // here.
  if (launch.outcome != AsyncOutcome::kBegun) return Ok();
  proc_->ClearFailure();
  RunAsync(
      [this, launch, ops = std::string(ops_url), token = std::string(desktop_token), provider] {
        (void)RestartWithGen(launch.gen, ops, token, provider, true);
        FinishAsyncLaunch(launch.done);
      });
  return Ok();
}

// ---- Views and requests

State Host::GetState() const {
  State s = proc_->GetState();
  std::lock_guard lock(start_control_mu_);
  if (async_done_) s.starting = true;
  return s;
}

bool Host::Running() const { return proc_->Running(); }
pid_t Host::PID() const { return proc_->Pid(); }
std::string Host::Endpoint() const { return proc_->Identity().first; }

// The new path is read by StartOwned, so a child already running keeps the one it was launched
// with.
void Host::SetOpsPipe(std::string_view path) {
  std::unique_lock lock(ops_pipe_mu_);
  ops_pipe_ = Trim(path);
}

HostHealth Host::Probe(const Context& ctx) const {
  auto [endpoint, nonce] = proc_->Identity();
  // Without an address and a nonce there is no child to identify, so a default result is returned
  // and no request is sent.
  if (endpoint.empty() || nonce.empty()) return {};
  return ProbeOwned(ctx, endpoint, proc_->DialTarget().first, proc_->Pid(), nonce, HostToken());
}

// The path is appended to the endpoint as it stands. The token header is left out when no token is
// configured, while the nonce header is set on every request.
Result<localipc::EndpointRequest> Host::NewChildRequest(std::string_view method,
                                                        std::string_view path,
                                                        std::string body) const {
  auto [endpoint, nonce] = proc_->Identity();
  if (Trim(endpoint).empty() || nonce.empty()) return Fail(NewHostError(kHostUnreachable));
  localipc::EndpointRequest req;
  req.method = std::string(method);
  req.url = endpoint + std::string(path);
  req.body = std::move(body);
  const std::string token = HostToken();
  if (!token.empty()) req.headers.emplace_back("X-Zolvex-Agent-Token", token);
  req.headers.emplace_back("X-Zolvex-Instance-Nonce", nonce);
  return req;
}

localipc::EndpointHTTPTransport Host::Transport(std::chrono::milliseconds header_timeout) const {
  // A supplied transport is used as it is, so header_timeout has no effect on it.
  if (opts_.round_tripper) return *opts_.round_tripper;
  // A weak pointer lets a client outlive the host without keeping the supervisor alive; the lookup
  // then yields an empty target. Asking the supervisor inside the callback, not here, lets the
  // same client find a child started later.
  std::weak_ptr<Supervisor> weak = proc_;
  localipc::TransportOptions options;
  options.resolve = [weak] {
    auto proc = weak.lock();
    if (!proc) return localipc::EndpointChoice{"", false, 0};
    auto [pipe, pipe_mode] = proc->DialTarget();
    return localipc::EndpointChoice{pipe, !pipe_mode, pipe.empty() ? 0 : proc->Pid()};
  };
  options.header_timeout = header_timeout;
  options.kept = kept_;
  return localipc::EndpointHTTPTransport(std::move(options));
}

ChildClient Host::HTTPClient(std::chrono::milliseconds timeout) const {
  return ChildClient(Transport({}), timeout);
}

// Only the wait for response headers is limited, so a long stream is not cut off by an overall
// timeout as it would be with HTTPClient.
ChildClient Host::StreamHTTPClient(std::chrono::milliseconds header_timeout) const {
  return ChildClient(Transport(header_timeout), {});
}

Result<localipc::EndpointResponse> ChildClient::Do(const Context& ctx,
                                                   const localipc::EndpointRequest& request) const {
  // A zero timeout means no extra limit, not an immediate expiry; the caller's context still
  // applies.
  return transport_.RoundTrip(timeout_.count() > 0 ? ctx.WithTimeout(timeout_) : ctx, request);
}

Result<std::unique_ptr<localipc::EndpointStream>> ChildClient::Open(
    const Context& ctx, const localipc::EndpointRequest& request) const {
  // The overall timeout is not applied to streams; only the caller's context and the transport's
  // own limits end them.
  return transport_.Open(ctx, request);
}

Result<localipc::EndpointResponse> Host::Do(const Context& ctx, std::string_view method,
                                            std::string_view path, std::string body,
                                            std::chrono::milliseconds header_timeout) const {
  ZX_ASSIGN_OR_RETURN(localipc::EndpointRequest req,
                      NewChildRequest(method, path, std::move(body)));
  // Lifts the size limit on the body. Since the streaming client is used, the caller's context is
  // what bounds the time spent reading it.
  req.body_limit = SIZE_MAX;
  return StreamHTTPClient(header_timeout).Do(ctx, req);
}

}  // namespace zolvex::assistantruntime
