/*
 * Keeps the workspace's connection to the managed service. New loads the saved state, or starts in
 * an error state when it cannot be used; later methods read and change state_ under mu_ and save
 * it with the lock held. Requests run outside that lock: Resolve copies the state and decrypts the
 * key, AuthedJSONRequest sends it, and the Map functions judge failed answers and may mark the
 * connection revoked. Background work is counted under work_mu_, taken after mu_ where both are
 * needed, so that Close can cancel, wait and join.
 */
#include "tasks/managed/service.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/kernel/app_error.h"
#include "base/kernel/files.h"
#include "base/kernel/json_writer.h"
#include "base/kernel/text.h"
#include "base/kernel/time_text.h"
#include "base/localcrypto/local_crypto.h"
#include "base/procrun/runner.h"
#include "providers/providerpreset/managed_service.h"
#include "system/outbound/client.h"
#include "tasks/managed/client.h"
#include "tasks/managed/errors.h"
#include "tasks/managed/origin.h"

namespace zolvex::managed {
namespace {

constexpr Duration kDefaultCatalogInterval = std::chrono::minutes(15);

std::string ComputerHostName() {
  // The zero fill and the size less one keep the name terminated even when gethostname cuts it
  // short.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return Trim(buf);
}

// The desktop's browser opener: xdg-open with the address as its one
// argument.
zolvex::Status OpenWithDesktop(std::string_view url) {
  procrun::Options o;
  o.program = "xdg-open";
  o.args = {std::string(url)};
  o.timeout = std::chrono::seconds(15);
  o.stdout_cap = 4096;
  o.stderr_cap = 4096;
  ZX_ASSIGN_OR_RETURN(procrun::Outcome out, procrun::Run(Context::Background(), o));
  if (!out.Succeeded()) return Fail("无法打开浏览器：" + out.ExitText());
  return Ok();
}

// Replaces a saved state that could not be used. It starts from the defaults and takes nothing
// from the file, which stays in place until the first save sets it aside.
PersistedState StoreErrorState() {
  PersistedState s = DefaultState();
  s.status = kStateStoreError;
  s.last_error = "读取已保存的连接失败";
  return s;
}

// Tells only that a sealed key is stored, not that it can be decrypted; Resolve finds that out.
bool HasKey(const PersistedState& s) { return !Trim(s.encrypted_api_key).empty(); }

void WriteSummaryAccount(JsonWriter& w, const Account& a) {
  w.BeginObject("account");
  w.Text("id", a.id);
  w.TextUnlessEmpty("username", a.username);
  w.TextUnlessEmpty("display_name", a.display_name);
  w.TextUnlessEmpty("email", a.email);
  w.EndObject();
}

// Moves a connection file that could not be used aside under a name of
// its own, so a save never overwrites it.
zolvex::Status SetAside(const std::filesystem::path& data_dir, TimePoint now) {
  const std::filesystem::path file = data_dir / kConnectionFileName;
  std::string base = file.string() + ".bad-" + FormatFileStamp(now);
  std::filesystem::path target = base;
  // A second file with the same stamp gets "-2", the next "-3", so an earlier copy is not
  // replaced.
  for (int n = 2; PathExists(target); ++n) target = base + "-" + std::to_string(n);
  // ENOENT counts as done: with the file gone, the save that follows has nothing to overwrite.
  if (::rename(file.c_str(), target.c_str()) != 0 && errno != ENOENT) {
    return Fail(Error::WithIdentity(
        Error::New("保存原企业连接状态副本失败：" + Error::Errno().Text()), Error::Errno()));
  }
  return Ok();
}

}  // namespace

// Empty texts, zero revisions and the two false catalogue flags are left out, so a reader must
// take a missing member as that value. hasCredential is written in every case.
std::string SummaryJson(const Summary& s) {
  JsonWriter w;
  w.BeginObject();
  w.TextUnlessEmpty("state", s.state);
  w.TextUnlessEmpty("userCode", s.user_code);
  w.TextUnlessEmpty("verificationUri", s.verification_uri);
  w.TextUnlessEmpty("expiresAt", s.expires_at);
  if (s.account) WriteSummaryAccount(w, *s.account);
  w.TextUnlessEmpty("keyName", s.key_name);
  w.TextUnlessEmpty("tokenId", s.token_id);
  w.TextUnlessEmpty("market", s.market);
  w.TextUnlessEmpty("walletUrl", s.wallet_url);
  w.TextUnlessEmpty("balance", s.balance);
  w.TextUnlessEmpty("balanceCny", s.balance_cny);
  if (s.catalog_failed) w.Bool("catalogFailed", true);
  w.IntUnlessZero("catalogRevision", s.catalog_revision);
  w.IntUnlessZero("catalogConfigRevision", s.catalog_config_revision);
  if (s.catalog_syncing) w.Bool("catalogSyncing", true);
  w.TextUnlessEmpty("errorReason", s.error_reason);
  w.TextUnlessEmpty("connectedAt", s.connected_at);
  w.TextUnlessEmpty("credentialRef", s.credential_ref);
  w.Bool("hasCredential", s.has_credential);
  w.EndObject();
  return w.Done();
}

Result<std::string> SavedOrigin(std::string_view configured, const PersistedState& state) {
  const std::string default_origin = providerpreset::kManagedOrigin;
  std::string candidate = state.authorization_origin;
  if (candidate.empty()) candidate = state.provider_base_url;
  if (candidate.empty() && state.device) {
    // The default is tried before the configured origin. A device address that fits neither is an
    // error, without falling through to the guesses below.
    for (std::string_view origin : {std::string_view(default_origin), configured}) {
      if (ValidateVerificationURL(origin, state.device->verification_uri)) {
        candidate = std::string(origin);
        break;
      }
    }
    if (candidate.empty()) return Fail(kErrSaveConnection);
  }
  if (candidate.empty() && HasKey(state)) candidate = default_origin;
  if (candidate.empty()) candidate = std::string(configured);
  if (candidate != default_origin && candidate != configured) return Fail(kErrSaveConnection);
  // Resolve hands out provider_base_url while New keeps this result as authorization_origin, so
  // the two must be the same, byte for byte.
  if (!state.provider_base_url.empty() && state.provider_base_url != candidate) {
    return Fail(kErrSaveConnection);
  }
  return candidate;
}

// Turns a failure into one of a fixed set of texts for the message Resolve builds. Known errors
// are matched by their whole text, so one wrapped in more words gets the general text at the end;
// the full error stays available as the cause.
std::string CredentialFailureDetail(const Error& failure) {
  if (failure.HasErrno(ENOENT)) return "工作区密钥文件不存在";
  if (failure.HasErrno(EACCES) || failure.HasErrno(EPERM)) return "没有读取工作区密钥文件的权限";
  for (const Error* known : {&localcrypto::kErrKeyLength, &localcrypto::kErrSealedFormat,
                             &localcrypto::kErrSealedLength, &localcrypto::kErrOpenFailed}) {
    if (failure.Text() == known->Text()) return known->Text();
  }
  return "读取工作区密钥文件失败";
}

// The settings are moved out here, so New must have finished reading them. A null clock means the
// real one.
Service::Service(Settings settings, std::string origin)
    : data_dir_(std::move(settings.data_dir)),
      origin_(std::move(origin)),
      http_(std::move(settings.http_client)),
      open_url_(std::move(settings.open_url)),
      clock_(settings.clock != nullptr ? settings.clock : &RealClock()),
      sleep_(std::move(settings.sleep)),
      provider_(std::move(settings.provider)),
      client_version_(std::move(settings.client_version)),
      hostname_(std::move(settings.hostname)),
      persist_fn_(std::move(settings.persist_fn)),
      catalog_sync_interval_(settings.catalog_sync_interval),
      fetch_catalog_(std::move(settings.fetch_catalog)),
      start_loop_(std::move(settings.start_loop)),
      lifecycle_(Context::Background().WithCancel()) {}

// Fails only for an unusable origin or a blank data directory. A connection file that cannot be
// read, or that belongs to another origin, still gives a service, in the store error state.
Result<std::unique_ptr<Service>> Service::New(Settings settings) {
  EnvLookup env = settings.env ? settings.env : ProcessEnv();
  ZX_ASSIGN_OR_RETURN(std::string origin, CanonicalOrigin(settings.origin, env));
  std::string dir = Trim(settings.data_dir.string());
  if (dir.empty()) return Fail("本地工作区数据目录不能为空");
  settings.data_dir = dir;
  settings.hostname = Trim(settings.hostname);
  if (settings.hostname.empty()) settings.hostname = ComputerHostName();
  if (settings.hostname.empty()) settings.hostname = "Zolvex";
  settings.client_version = Trim(settings.client_version);
  if (settings.client_version.empty()) settings.client_version = "dev";
  if (!settings.open_url) settings.open_url = OpenWithDesktop;
  // Zero selects the default of 15 minutes; other values pass through unchanged.
  if (settings.catalog_sync_interval == Duration::zero()) {
    settings.catalog_sync_interval = kDefaultCatalogInterval;
  }
  // A crash in the middle of a save leaves its temporary file behind; the
  // file the save would have replaced is still whole.
  RemoveStaleTempFiles(settings.data_dir);

  PersistedState state;
  bool set_aside = false;
  auto loaded = LoadState(settings.data_dir);
  Result<std::string> saved_origin =
      loaded ? SavedOrigin(origin, *loaded) : Result<std::string>(Fail(loaded.error()));
  if (saved_origin) {
    state = std::move(*loaded);
    // Stores the settled origin, so Origin and Resolve need not know which record it came from.
    state.authorization_origin = std::move(*saved_origin);
  } else {
    state = StoreErrorState();
    // Only notes that a file is there. The move waits for the first save, so merely starting the
    // service leaves the unusable file where it was.
    set_aside = PathExists(settings.data_dir / kConnectionFileName);
  }

  std::unique_ptr<Service> s(new Service(std::move(settings), std::move(origin)));
  s->state_ = std::move(state);
  s->catalog_version_ = s->state_.catalog_version;
  s->set_aside_pending_ = set_aside;
  if (!s->http_) {
    ClientOptions client;
    client.origin = s->origin_;
    client.env = env;
    Service* self = s.get();
    // Holds a plain pointer and takes mu_, so it may run only while the service lives and on a
    // thread that does not hold mu_. The status test keeps a late call from overwriting the
    // message of another state.
    client.on_fallback = [self] {
      std::lock_guard lock(self->mu_);
      if (!self->closed_ && self->state_.status == kStateConnecting) {
        self->state_.last_error = "正在尝试其他连接方式";
      }
    };
    s->http_ = std::make_shared<const outbound::HttpClient>(DefaultHTTPClient(std::move(client)));
  }
  return s;
}

Service::~Service() { Close(); }

// The order matters: refuse new work, cancel what runs, wait for the count to reach zero, then
// join. Code that holds a WorkGuard must not call this, as it would wait for itself. A second call
// finds no poll to cancel and no threads to join.
void Service::Close() {
  std::list<std::jthread> threads;
  {
    // Released before the wait below, since a worker may need mu_ to finish.
    std::lock_guard lock(mu_);
    closed_ = true;
    lifecycle_.Cancel();
    if (poll_cancel_) std::exchange(poll_cancel_, nullptr)();
  }
  std::unique_lock work(work_mu_);
  work_cv_.wait(work, [&] { return workers_ == 0; });
  threads.splice(threads.end(), threads_);
  work.unlock();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

Summary Service::Status() const {
  std::lock_guard lock(mu_);
  return SummaryLocked();
}

Summary Service::SummaryLocked() const {
  const PersistedState& st = state_;
  Summary s;
  s.has_credential = HasKey(st);
  // A sign-in in progress is not a catalogue failure: with a key stored and catalog_ok false, this
  // is false while pending and true once the status is expired.
  s.catalog_failed = st.status == kStateCatalogFailed ||
                     (s.has_credential && !st.catalog_ok && st.status != kStatePending);
  s.catalog_syncing = startup_verify_pending_ || catalog_call_ != nullptr;
  s.state = st.status.empty() ? std::string(kStateDisconnected) : st.status;
  s.key_name = st.key_name;
  s.token_id = st.token_id;
  s.market = st.market;
  s.balance = st.balance;
  s.error_reason = st.last_error;
  s.connected_at = st.connected_at;
  s.catalog_revision = st.catalog_version;
  s.catalog_config_revision = st.catalog_config_revision;
  // A revoked connection keeps its sealed key, so its account and wallet address are still shown.
  if (s.has_credential) {
    s.credential_ref = kManagedCredentialRef;
    s.wallet_url = ProviderBaseURL(origin_) + "/console/topup";
    s.balance_cny = st.balance_cny;
    s.account = st.account;
  }
  if (st.status == kStatePending && st.device) {
    s.user_code = st.device->user_code;
    s.verification_uri = st.device->verification_uri_complete.empty()
                             ? st.device->verification_uri
                             : st.device->verification_uri_complete;
    s.expires_at = st.device->expires_at;
  }
  return s;
}

bool Service::HasManagedCredential() const {
  std::lock_guard lock(mu_);
  return HasKey(state_);
}

// The saved connection's origin wins over the configured one: a connection made on the default
// origin keeps using it after a test origin is configured.
std::string Service::Origin() const {
  std::lock_guard lock(mu_);
  return state_.authorization_origin.empty() ? origin_ : state_.authorization_origin;
}

Result<Credential> Service::Resolve() const {
  PersistedState st;
  {
    // Copies the state so that the decryption below runs without the lock.
    std::lock_guard lock(mu_);
    st = state_;
  }
  if (!HasKey(st)) return Fail(kErrNotConnected);
  // MarkRevoked leaves the sealed key in the state, so this test is what stops a revoked key from
  // being used.
  if (st.status == kStateRevoked) return Fail(kErrConnectionInvalid);
  auto key = localcrypto::Decrypt(data_dir_, st.encrypted_api_key);
  if (!key) {
    AppError e;
    e.status = 500;
    e.code = 500;
    e.reason = "local_credential_failed";
    e.message = "本地算力凭据读取失败。" + CredentialFailureDetail(key.error()) +
                "。请检查工作区数据目录并重新连接算力账号；不要删除工作区密钥";
    e.cause = key.error();
    return Fail(e);
  }
  if (Trim(*key).empty()) return Fail(kErrNotConnected);
  Credential c;
  c.api_key = std::move(*key);
  c.base_url = st.provider_base_url.empty() ? st.authorization_origin : st.provider_base_url;
  if (st.account) c.account_id = st.account->id;
  c.token_id = st.token_id;
  c.key_name = st.key_name;
  return c;
}

// True while a stored key still has a step to finish. Expired, rejected and revoked connections
// are excluded, as they need a new sign-in. With acked and catalog_ok both true, a store error
// status alone still gives true.
bool Service::NeedsFinalizeLocked() const {
  const std::string& s = state_.status;
  if (!HasKey(state_) || s == kStateExpired || s == kStateRejected || s == kStateRevoked) {
    return false;
  }
  return !state_.acked || !state_.catalog_ok || s == kStateCatalogFailed || s == kStateStoreError;
}

// The caller holds mu_. A persist_fn_ replaces the whole step, including setting the unusable file
// aside. The flag is cleared only after the move succeeds, so a failed move stops this save and
// the next one tries the move again.
zolvex::Status Service::PersistStateLocked(const PersistedState& state) {
  if (persist_fn_) return persist_fn_(state);
  TimePoint now = clock_->Now();
  if (set_aside_pending_) {
    ZX_RETURN_IF_ERROR(SetAside(data_dir_, now));
    set_aside_pending_ = false;
  }
  return SaveState(data_dir_, state, now);
}

void Service::SetError(std::string_view status, std::string_view message) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  state_.status = std::string(status);
  state_.last_error = std::string(message);
  // Emptied before it is called, so neither Close nor a later error runs the same cancel twice. A
  // pending status leaves the poll running.
  if (status != kStatePending && poll_cancel_) std::exchange(poll_cancel_, nullptr)();
  (void)PersistStateLocked(state_);
}

// Takes mu_ itself, so the caller must not hold it. Without a stored key there is nothing to
// revoke and the state stays as it is.
void Service::MarkRevoked() {
  std::lock_guard lock(mu_);
  if (!HasKey(state_)) return;
  ++balance_seq_;
  state_.status = kStateRevoked;
  state_.last_error = "连接已失效，请重新连接";
  (void)PersistStateLocked(state_);
}

Service::WorkGuard::~WorkGuard() {
  if (s_ != nullptr) s_->EndWork();
}

// closed_ is tested and the count raised under mu_, so either Close waits for this work or this
// call sees the service closed. Other code needing both locks must take them in this order.
Result<Service::WorkGuard> Service::BeginWork() {
  std::lock_guard lock(mu_);
  if (closed_) return Fail(kErrServiceClosed);
  std::lock_guard work(work_mu_);
  ++workers_;
  return WorkGuard(this);
}

void Service::EndWork() {
  std::lock_guard work(work_mu_);
  // Notifies with the lock held, so Close cannot return from its wait, and the service cannot be
  // destroyed, while notify_all is still running.
  if (--workers_ == 0) work_cv_.notify_all();
}

// The guard is counted before the thread exists and travels into its function, so the count drops
// only after fn has ended. Close therefore cannot empty threads_ between the two steps and miss
// this thread.
zolvex::Status Service::StartWorker(std::function<void(const Context&)> fn) {
  ZX_ASSIGN_OR_RETURN(WorkGuard guard, BeginWork());
  std::lock_guard work(work_mu_);
  threads_.emplace_back([this, fn = std::move(fn), guard = std::move(guard)] { fn(lifecycle_); });
  return Ok();
}

// True only if the wait ran to its end and ctx is still live. A sleep_ hook is not interrupted, so
// ctx is looked at again after it.
bool Service::Pause(const Context& ctx, Duration d) const {
  if (ctx.Done()) return false;
  if (sleep_) {
    sleep_(d);
    return !ctx.Done();
  }
  return clock_->SleepFor(ctx, d) && !ctx.Done();
}

// Gives a context that ends with the service or with the caller, whichever is first, and the
// function that releases it. The release must be called when the request is over, as it removes
// the callback registered on the caller.
std::pair<Context, std::function<void()>> Service::BoundRequestContext(
    const Context* caller) const {
  Context bound = lifecycle_.WithCancel();
  // Without a caller only the service's lifetime ends the request.
  if (caller == nullptr) return {bound, [bound] { bound.Cancel(); }};
  if (caller->Done()) {
    bound.Cancel();
    return {bound, [bound] { bound.Cancel(); }};
  }
  // The caller's end cancels the bound context through a stop callback,
  // removed before the release cancels it.
  auto watch = std::make_shared<std::optional<std::stop_callback<std::function<void()>>>>();
  // Captures the context from before the deadline is added; the caller's cancel reaches the one
  // returned below through this parent.
  watch->emplace(caller->StopToken(), std::function<void()>([bound] { bound.Cancel(); }));
  if (auto deadline = caller->Deadline()) bound = bound.WithDeadline(*deadline);
  return {bound, [bound, watch] {
            watch->reset();
            bound.Cancel();
          }};
}

// Calls MarkRevoked, which takes mu_, so the caller must not hold it.
AppError Service::MapUpstreamStatusError(int status, std::string_view body,
                                         std::string_view fallback) {
  MappedUpstreamError m = MapUpstreamStatus(status, body, fallback);
  if (m.revoke) MarkRevoked();
  return m.error;
}

AppError Service::MapUpstreamEnvelopeError(std::string_view body, std::string_view fallback) {
  MappedUpstreamError m = MapUpstreamEnvelope(body, fallback);
  if (m.revoke) MarkRevoked();
  return m.error;
}

// Returns whatever HTTP status came back, with the body; errors here mean no usable credential, a
// bad address or a failed exchange. Callers pass a bad status to MapUpstreamStatusError. A ctx of
// the caller's own ends with Close only if it derives from lifecycle_, as BoundRequestContext
// arranges.
Result<AuthedAnswer> Service::AuthedJSONRequest(const Context* ctx, Duration timeout,
                                                std::string_view method, std::string_view path,
                                                const std::string* json_body) const {
  auto credential = Resolve();
  if (!credential) return Fail(MapResolveError(credential.error()));
  const Context& base = ctx != nullptr ? *ctx : lifecycle_;
  // A zero or negative timeout sets no limit of its own, leaving that of the base context.
  Context call = timeout > Duration::zero() ? base.WithTimeout(timeout) : base.WithCancel();
  outbound::HttpRequest request;
  request.method = std::string(method);
  request.url = ProviderBaseURL(Origin()) + "/v1" + std::string(path);
  if (!outbound::ParseURL(request.url)) {
    AppError e = NewAppError(500, "构建请求失败");
    e.reason = "internal";
    e.cause = Error::New("invalid request address");
    return Fail(e);
  }
  request.headers.Set("Authorization", "Bearer " + credential->api_key);
  request.headers.Set("Accept", "application/json");
  if (json_body != nullptr) {
    request.headers.Set("Content-Type", "application/json");
    request.body = *json_body;
  }
  auto answer = Exchange(*http_, call, std::move(request));
  call.Cancel();
  if (!answer) {
    // An answer that began but could not be read in full is told apart from a service that could
    // not be reached, since in the first case the request may already have taken effect.
    if (answer.error().As<BodyReadFailure>() != nullptr) {
      AppError e = WrapAppError(502, "读取充值服务响应失败", answer.error());
      e.code = 502;
      e.reason = "bad_gateway";
      return Fail(e);
    }
    return Fail(MapTransportError(answer.error(), "无法连接充值服务，请检查网络后重试"));
  }
  return AuthedAnswer{answer->head.status, std::move(answer->body)};
}

}  // namespace zolvex::managed
