// The device-code sign-in and the connection's lifecycle: Start, the poll
// worker, the acceptance and finishing of a received key, Cancel,
// Disconnect, the trusted browser pages and the recovery at start.
//
// One finishing runs at a time (finishing_); every write it makes first
// checks that the saved key, key id, origin and account are still those it
// started from and that no Cancel or Disconnect came in between (epoch_).
#include <chrono>
#include <condition_variable>

#include "base/kernel/clock.h"
#include "base/kernel/text.h"
#include "base/localcrypto/local_crypto.h"
#include "tasks/managed/channel.h"
#include "tasks/managed/errors.h"
#include "tasks/managed/origin.h"
#include "tasks/managed/service.h"

namespace zolvex::managed {
namespace {

// With one pause between two tries, five tries wait at most 4 seconds in total, not counting the
// requests themselves.
constexpr int kAckAttempts = 5;
constexpr Duration kAckPause = std::chrono::seconds(1);
constexpr Duration kSlowDownStep = std::chrono::seconds(5);
// Used when the service names an interval below 1, so that the poll loop does not run without a
// pause.
constexpr Duration kDefaultPollWait = std::chrono::seconds(5);
constexpr Duration kRecoverBound = std::chrono::seconds(10);

constexpr char kMsgConnecting[] = "正在连接 Zolvex";
constexpr char kMsgNoBrowser[] = "无法打开系统浏览器，请复制确认页地址";
constexpr char kMsgPollBroken[] = "连接中断，正在重试";
constexpr char kMsgPollUnknown[] = "授权状态读取失败，正在重试";
constexpr char kMsgDenied[] = "授权被拒绝";
constexpr char kMsgExpired[] = "授权已过期，请重新连接";
constexpr char kMsgAcking[] = "正在完成连接确认";
constexpr char kMsgAckFailed[] = "连接确认失败，请重试";
constexpr char kMsgCatalogFailed[] = "模型列表读取失败，请重试";
constexpr char kMsgSaveFailed[] = "保存连接失败，请重试";
constexpr char kMsgRevoked[] = "连接已失效，请重新连接";

// A key of nothing but whitespace counts as no key.
bool HasSavedKey(const PersistedState& s) { return !Trim(s.encrypted_api_key).empty(); }

std::string AccountID(const PersistedState& s) { return s.account ? s.account->id : std::string(); }

SummaryOutcome WithError(Summary s, Error e) { return SummaryOutcome{std::move(s), std::move(e)}; }

}  // namespace

// The caller holds mu_. A snapshot is taken before slow work that runs without the lock and is
// compared afterwards, before the result is written. The key is compared in its sealed form, so no
// decryption is needed.
Service::Snapshot Service::SnapshotLocked() const {
  Snapshot s;
  s.encrypted_api_key = state_.encrypted_api_key;
  s.token_id = state_.token_id;
  s.origin = state_.authorization_origin;
  s.account_id = AccountID(state_);
  s.epoch = epoch_;
  return s;
}

// The caller holds mu_. The epoch is needed besides the fields: Cancel keeps a key that was
// already acknowledged, so the key alone would still match although the finishing must stop. A
// closed service matches nothing.
bool Service::SameCredentialLocked(const Snapshot& snap) const {
  return !closed_ && snap.epoch == epoch_ && snap.encrypted_api_key == state_.encrypted_api_key &&
         snap.token_id == state_.token_id && snap.origin == state_.authorization_origin &&
         snap.account_id == AccountID(state_);
}

void Service::SetErrorIfSame(const Snapshot& snap, std::string_view status,
                             std::string_view message) {
  std::lock_guard lock(mu_);
  if (!SameCredentialLocked(snap)) return;
  state_.status = std::string(status);
  state_.last_error = std::string(message);
  // Any status other than pending ends a running poll. The slot is emptied before the call, and
  // Recover takes an empty slot to mean that no poll is registered.
  if (status != kStatePending && poll_cancel_) std::exchange(poll_cancel_, nullptr)();
  (void)PersistStateLocked(state_);
}

// Works in three stages: return what already exists, request a device code without the lock, then
// save the device and start its poll. Success means that the summary is current, not that the
// sign-in is complete; the poll worker carries that on.
SummaryOutcome Service::Start(const Context& ctx) {
  auto work = BeginWork();
  if (!work) return WithError({}, work.error());
  std::unique_lock lock(mu_);
  if (closed_) return WithError({}, kErrServiceClosed);
  // The first caller is still waiting for its device code, so a second one gets the summary and
  // does not request another code.
  if (state_.status == kStateConnecting) return {SummaryLocked(), std::nullopt};
  if (NeedsFinalizeLocked()) {
    // TryFinalize takes mu_ itself, so holding it here would deadlock.
    lock.unlock();
    zolvex::Status finished = Ok();
    // Another thread is already finishing; its progress shows in the summary.
    if (!TryFinalize(ctx, "", &finished)) return {Status(), std::nullopt};
    if (finished) return {Status(), std::nullopt};
    lock.lock();
    const std::string& st = state_.status;
    if (HasSavedKey(state_) && st != kStateExpired && st != kStateRejected && st != kStateRevoked) {
      return {SummaryLocked(), std::nullopt};
    }
  } else {
    if (state_.status == kStateConnected && HasSavedKey(state_) && state_.acked &&
        state_.catalog_ok) {
      return {SummaryLocked(), std::nullopt};
    }
    // A sign-in whose code is still valid is reused, so the page the user may have open keeps
    // working. Once the code has expired, control falls through to a new sign-in.
    if (state_.status == kStatePending && state_.device &&
        ParseStateTime(state_.device->expires_at) > clock_->Now()) {
      return {SummaryLocked(), std::nullopt};
    }
  }
  if (HasSavedKey(state_)) return {SummaryLocked(), std::nullopt};

  if (poll_cancel_) std::exchange(poll_cancel_, nullptr)();
  // Makes older snapshots stale, so a finishing that began before this sign-in can no longer write
  // its result.
  ++epoch_;
  // A new sign-in belongs to the configured origin, even if the previous state was bound to
  // another one. The provider address stays empty until AcceptToken fills it.
  state_.authorization_origin = origin_;
  state_.provider_base_url.clear();
  // This status is set in memory without a save. It has to be in place before the lock is
  // released, since it is what turns away a second Start during the request.
  state_.status = kStateConnecting;
  state_.last_error = kMsgConnecting;
  lock.unlock();

  auto code = RequestDeviceCode();
  if (lifecycle_.Done()) return WithError(Status(), kErrServiceClosed);
  if (!code) {
    SetError(kStateConnectionError, code.error().Text());
    return WithError(Status(), code.error());
  }
  // The service gives a lifetime relative to now. It is stored as a point in time, so that Recover
  // can still judge it after a restart.
  const TimePoint expiry = SecondsAfter(clock_->Now(), code->expires_in);

  lock.lock();
  if (closed_) return WithError(SummaryLocked(), kErrServiceClosed);
  state_.status = kStatePending;
  state_.last_error.clear();
  PersistedDevice device;
  device.device_code = code->device_code;
  device.user_code = code->user_code;
  device.verification_uri = code->verification_uri;
  device.verification_uri_complete = code->verification_uri_complete;
  device.interval_seconds = code->interval;
  device.expires_at = FormatStateTime(expiry);
  state_.device = device;
  // Saved before the browser opens and the poll starts, so that a restart in between can resume
  // with the same code. If the save fails, neither of them happens.
  if (!PersistStateLocked(state_)) {
    state_.status = kStateStoreError;
    state_.last_error = kMsgSaveFailed;
    return WithError(SummaryLocked(), kErrSaveConnection);
  }
  std::function<void()> launch;
  StartPollWorkerLocked(device, &launch);
  Summary summary = SummaryLocked();
  lock.unlock();

  // In the device flow the complete address already includes the user code, so it is preferred
  // when the service sends one.
  const std::string page = code->verification_uri_complete.empty()
                               ? code->verification_uri
                               : code->verification_uri_complete;
  // A browser that won't open does not end the sign-in: it stays pending, and the message asks the
  // user to copy the address.
  if (!OpenTrusted(page)) {
    std::lock_guard relock(mu_);
    // The lock was released while the page was opening, so a Cancel or a newer sign-in may have
    // replaced the device this message is about.
    if (!closed_ && state_.status == kStatePending && state_.device &&
        state_.device->device_code == device.device_code) {
      state_.last_error = kMsgNoBrowser;
      (void)PersistStateLocked(state_);
      summary = SummaryLocked();
    }
  }
  // Launched after the browser message is written, so that message can't overwrite something the
  // worker has reported.
  if (launch) launch();
  return {summary, std::nullopt};
}

// Registers the poll of `device` and hands back what starts its worker,
// to be called once the lock is released.
void Service::StartPollWorkerLocked(const PersistedDevice& device, std::function<void()>* launch) {
  // A child of the lifecycle context, so the poll ends with either the service or a call to
  // poll_cancel_. That is why the worker below ignores the context it is handed.
  Context poll = lifecycle_.WithCancel();
  poll_cancel_ = [poll] { poll.Cancel(); };
  *launch = [this, poll, code = device.device_code, interval = device.interval_seconds,
             expiry = ParseStateTime(device.expires_at)] {
    (void)StartWorker([this, poll, code, interval, expiry](const Context&) {
      PollLoop(poll, code, interval, expiry);
    });
  };
}

// Asks until a key arrives, the sign-in is refused or expires, or the context ends. Connection
// failures and unknown codes are reported in the summary and tried again. The device code is this
// loop's own copy, and each write compares it with the current device, so an old loop can't change
// a newer sign-in.
void Service::PollLoop(const Context& ctx, std::string device_code, int64_t interval_seconds,
                       TimePoint expiry) {
  Duration wait = interval_seconds < 1 ? kDefaultPollWait : std::chrono::seconds(interval_seconds);
  for (;;) {
    if (ctx.Done()) return;
    // A default time point means that no expiry is known; then the service's answers decide when
    // the sign-in is over.
    if (expiry != TimePoint{} && clock_->Now() > expiry) {
      std::lock_guard lock(mu_);
      if (closed_ || !state_.device || state_.device->device_code != device_code) return;
      state_.status = kStateExpired;
      state_.last_error = kMsgExpired;
      (void)PersistStateLocked(state_);
      return;
    }
    auto poll = PollToken(device_code);
    // Checked again because a cancel can arrive while the request is under way; its answer is then
    // dropped.
    if (ctx.Done()) return;
    if (!poll) {
      UpdatePollMessage(device_code, kMsgPollBroken);
    } else if (poll->success || poll->code.empty() || poll->code == "success") {
      // A success answer without a key does not end the loop: it pauses and asks again.
      if (poll->success && !Trim(poll->success->api_key).empty()) {
        (void)AcceptToken(ctx, device_code, *poll->success);
        // AcceptToken has already recorded the outcome in the state, so its result is not used
        // here.
        return;
      }
    } else if (poll->code == "authorization_pending") {
      // Clears an earlier message, for instance the one about a broken connection, now that the
      // service answers again.
      UpdatePollMessage(device_code, "");
    } else if (poll->code == "slow_down") {
      // The longer wait stays for the rest of this sign-in: starting from 5 seconds, two such
      // answers make it 10 and then 15.
      wait += kSlowDownStep;
    } else if (poll->code == "denied" || poll->code == "rejected" ||
               poll->code == "access_denied") {
      std::lock_guard lock(mu_);
      if (closed_ || !state_.device || state_.device->device_code != device_code) return;
      state_.status = kStateRejected;
      state_.last_error = kMsgDenied;
      (void)PersistStateLocked(state_);
      return;
    } else if (poll->code == "expired" || poll->code == "expired_token") {
      std::lock_guard lock(mu_);
      if (closed_ || !state_.device || state_.device->device_code != device_code) return;
      state_.status = kStateExpired;
      state_.last_error = kMsgExpired;
      (void)PersistStateLocked(state_);
      return;
    } else {
      UpdatePollMessage(device_code, kMsgPollUnknown);
    }
    // False means that the wait was ended from outside, not that the time has passed.
    if (!Pause(ctx, wait)) return;
  }
}

// Changes memory only, so repeated polls don't write the file each time. The pending check keeps a
// late answer from replacing the message of a state that has moved on.
void Service::UpdatePollMessage(std::string_view device_code, std::string_view message) {
  std::lock_guard lock(mu_);
  if (closed_ || state_.status != kStatePending || !state_.device ||
      state_.device->device_code != device_code) {
    return;
  }
  state_.last_error = std::string(message);
}

// Checks and seals the key before touching the state, replaces the fields of the earlier
// connection under one lock, saves, and then tries to finish. The caller must not hold mu_.
zolvex::Status Service::AcceptToken(const Context& ctx, std::string_view device_code,
                                    const TokenSuccess& token) {
  if (ctx.Done()) return Fail(kErrServiceClosed);
  const std::string origin = Origin();
  auto identity = ValidateTokenSuccess(origin, token);
  // Reads the state, so it has to be called with mu_ held.
  auto same_sign_in = [&] {
    return !closed_ && state_.device && state_.device->device_code == device_code;
  };
  if (!identity) {
    std::lock_guard lock(mu_);
    if (same_sign_in()) {
      state_.status = kStateRejected;
      state_.last_error = identity.error().Text();
      (void)PersistStateLocked(state_);
    }
    return Fail(identity.error());
  }
  // Sealed before the state is changed, so a failure here leaves an earlier key in place.
  auto sealed = localcrypto::Encrypt(data_dir_, token.api_key);
  if (!sealed) {
    std::lock_guard lock(mu_);
    if (same_sign_in()) {
      state_.status = kStateStoreError;
      state_.last_error = kMsgSaveFailed;
      (void)PersistStateLocked(state_);
    }
    return Fail(kErrSaveConnection);
  }
  std::string previous_account;
  std::string previous_key;
  {
    std::lock_guard lock(mu_);
    // A Cancel, a Disconnect or a newer sign-in took the device away.
    if (!same_sign_in()) return Fail(kErrServiceClosed);
    // Read before the lines below overwrite them; they are needed later to revoke the old key and
    // to apply the new model list.
    previous_account = AccountID(state_);
    previous_key = state_.encrypted_api_key;
    state_.encrypted_api_key = *sealed;
    state_.provider_base_url = ProviderBaseURL(origin);
    state_.market = "enterprise";
    state_.group = "enterprise";
    Account account = token.account.value_or(Account{});
    // The id from the validation replaces whatever the answer's account block carried, since later
    // comparisons rely on it.
    account.id = identity->account_id;
    state_.account = account;
    state_.key_name = token.key_name;
    state_.token_id = identity->token_id;
    // With both flags false, finishing begins at the acknowledgement and can be taken up again
    // after a restart.
    state_.acked = false;
    state_.catalog_ok = false;
    // These tags and times describe the list fetched with the earlier key, so they can't vouch for
    // the new one.
    state_.catalog_etag.clear();
    state_.price_catalog_etag.clear();
    state_.catalog_synced_at.clear();
    state_.catalog_client_version.clear();
    state_.catalog_inline_pricing = false;
    pending_catalog_etag_.clear();
    last_catalog_check_at_ = {};
    last_catalog_attempt_at_ = {};
    catalog_failures_ = 0;
    // Makes the finishing pass this key's id as owner when it applies the list. It is cleared only
    // after that has worked, so a failed try keeps it.
    state_.assistant_default_pending = true;
    state_.status = kStatePending;
    // Balance answers are matched against this number, so one requested with the earlier key no
    // longer counts as current.
    ++balance_seq_;
    state_.quota_per_unit = token.quota_per_unit;
    auto [balance, cny] =
        NormalizeRemoteBalance(token.balance_cny, token.quota, kBalanceUnknown, "");
    state_.balance = balance;
    state_.balance_cny = cny;
    state_.last_error.clear();
    if (!PersistStateLocked(state_)) {
      state_.status = kStateStoreError;
      state_.last_error = kMsgSaveFailed;
      return Fail(kErrSaveConnection);
    }
  }
  // Runs after the new key is saved. Going from account 42 to 43 revokes the old key, while
  // signing in to 42 again leaves it alone. A failed revocation does not undo the sign-in.
  if (!previous_key.empty() && !previous_account.empty() &&
      previous_account != identity->account_id) {
    auto old = localcrypto::Decrypt(data_dir_, previous_key);
    if (old && !Trim(*old).empty() && *old != token.api_key) (void)RevokeRemote(*old);
  }
  zolvex::Status result = Ok();
  if (!TryFinalize(ctx, previous_account, &result)) return Ok();
  return result;
}

// Returns whether this call did the finishing; on false, result is left untouched. The flag is
// guarded by mu_, but the lock is not held during the finishing, which takes it several times
// itself.
bool Service::TryFinalize(const Context& ctx, std::string_view previous_account_id,
                          zolvex::Status* result) {
  {
    std::lock_guard lock(mu_);
    if (finishing_) return false;
    finishing_ = true;
  }
  *result = FinalizeSavedCredential(ctx, previous_account_id);
  std::lock_guard lock(mu_);
  finishing_ = false;
  return true;
}

// Acknowledges the key, fetches the models and applies them, with no lock held during the
// requests. Since acked is saved after the first step, a later try skips straight to the model
// list.
zolvex::Status Service::FinalizeSavedCredential(const Context& ctx,
                                                std::string_view previous_account_id) {
  if (lifecycle_.Done() || ctx.Done()) return Fail(kErrServiceClosed);
  PersistedState copy;
  Snapshot snap;
  {
    // The copy and the snapshot are taken under one lock, so the values worked with are the same
    // ones that are checked later.
    std::lock_guard lock(mu_);
    copy = state_;
    snap = SnapshotLocked();
  }
  const std::string device_code = copy.device ? copy.device->device_code : std::string();
  const std::string previous = Trim(previous_account_id);
  if (!HasSavedKey(copy)) return Fail(kErrNotConnected);

  if (!copy.acked) {
    // The acknowledgement needs the device code. Without it the key can't be confirmed any more,
    // so it is dropped and a new sign-in is needed.
    if (device_code.empty()) {
      MarkDoomedCredential(snap, kStateExpired, kMsgExpired);
      return Fail(kErrAuthorizationExpired);
    }
    {
      std::lock_guard lock(mu_);
      if (!SameCredentialLocked(snap)) return Fail(kErrServiceClosed);
      state_.status = kStatePending;
      state_.last_error = kMsgAcking;
    }
    zolvex::Status acked = AcknowledgeWithRetry(device_code);
    if (!acked) {
      // A closing service is not a failed acknowledgement; the state is left alone so that the
      // next start can continue.
      if (lifecycle_.Done()) return acked;
      NoteAckFailure(snap, acked.error());
      return acked;
    }
    std::lock_guard lock(mu_);
    if (!SameCredentialLocked(snap)) return Fail(kErrServiceClosed);
    // Kept aside so that a failed save can restore it; without the device code the acknowledgement
    // could not be repeated.
    std::optional<PersistedDevice> device = state_.device;
    state_.acked = true;
    state_.last_error.clear();
    state_.device.reset();
    if (!PersistStateLocked(state_)) {
      state_.acked = false;
      state_.device = device;
      state_.status = kStateStoreError;
      state_.last_error = kMsgSaveFailed;
      return Fail(kErrSaveConnection);
    }
  }

  auto key = localcrypto::Decrypt(data_dir_, copy.encrypted_api_key);
  if (!key) {
    SetErrorIfSame(snap, kStateStoreError, kMsgSaveFailed);
    return Fail(kErrSaveConnection);
  }
  // Takes mu_ itself, so it must be called without the lock. If the credential has changed, the
  // failure is returned but nothing is recorded.
  auto catalog_failed = [&](const Error& failure) -> zolvex::Status {
    std::lock_guard lock(mu_);
    if (!SameCredentialLocked(snap)) return Fail(failure);
    state_.status = kStateCatalogFailed;
    state_.catalog_ok = false;
    state_.last_error = kMsgCatalogFailed;
    last_catalog_attempt_at_ = clock_->Now();
    ++catalog_failures_;
    if (!PersistStateLocked(state_)) {
      state_.status = kStateStoreError;
      state_.last_error = kMsgSaveFailed;
      return Fail(kErrSaveConnection);
    }
    return Fail(failure);
  };
  // Both tags are empty, so the request does not depend on a list fetched earlier.
  auto models = FetchModelsConditional(ctx, *key, "", "", false);
  if (lifecycle_.Done()) return Fail(kErrServiceClosed);
  if (!models) {
    // The service no longer accepts the key. The state becomes revoked but keeps the key, unlike
    // MarkDoomedCredential, which clears it.
    if (models.error().Is(kErrConnectionInvalid)) {
      std::lock_guard lock(mu_);
      if (SameCredentialLocked(snap)) {
        ++balance_seq_;
        state_.status = kStateRevoked;
        state_.last_error = kMsgRevoked;
        (void)PersistStateLocked(state_);
      }
      return Fail(kErrConnectionInvalid);
    }
    return catalog_failed(models.error());
  }
  int64_t revision = 0;
  {
    // The service's lock before the configuration's; the write happens
    // only while the key is still the one fetched with.
    std::lock_guard lock(mu_);
    if (!SameCredentialLocked(snap)) return Fail(kErrServiceClosed);
    // Filled only for the first list after a sign-in; later lists are applied without an owner.
    const std::string owner = state_.assistant_default_pending ? state_.token_id : std::string();
    auto applied = ApplyCatalogWithOptions(provider_.get(), models->models, previous,
                                           AccountID(state_), models->keep_prices, owner);
    // Repeats the steps of catalog_failed because mu_ is already held here and that helper would
    // lock it again.
    if (!applied) {
      state_.status = kStateCatalogFailed;
      state_.catalog_ok = false;
      state_.last_error = kMsgCatalogFailed;
      last_catalog_attempt_at_ = clock_->Now();
      ++catalog_failures_;
      if (!PersistStateLocked(state_)) {
        state_.status = kStateStoreError;
        state_.last_error = kMsgSaveFailed;
        return Fail(kErrSaveConnection);
      }
      return Fail(applied.error());
    }
    revision = *applied;
    const TimePoint now = clock_->Now();
    // Moves past both the counter in memory and the saved one: 3 and 7 give 8. The number
    // therefore rises even when one of them lags behind.
    catalog_version_ = std::max(catalog_version_, state_.catalog_version) + 1;
    state_.catalog_version = catalog_version_;
    if (revision > 0) state_.catalog_config_revision = revision;
    last_catalog_check_at_ = now;
    last_catalog_attempt_at_ = now;
    catalog_failures_ = 0;
    state_.catalog_ok = true;
    state_.catalog_inline_pricing = models->inline_pricing;
    state_.catalog_etag = models->catalog_etag;
    // A separate price tag is kept only when the prices did not come with the model list itself.
    if (models->inline_pricing || models->price_catalog_etag.empty()) {
      state_.price_catalog_etag.clear();
    } else {
      state_.price_catalog_etag = models->price_catalog_etag;
    }
    // The tag announced earlier is the one just applied, so nothing is pending; a different tag
    // stays for a later sync.
    if (pending_catalog_etag_ == state_.catalog_etag) pending_catalog_etag_.clear();
    state_.catalog_synced_at = FormatStateTime(now);
    state_.catalog_client_version = client_version_;
    state_.assistant_default_pending = false;
    state_.status = kStateConnected;
    state_.last_error.clear();
    state_.device.reset();
    // Keeps the time of the first connection when a later finishing runs on the same state.
    if (state_.connected_at.empty()) state_.connected_at = FormatStateTime(now);
    if (!PersistStateLocked(state_)) {
      state_.catalog_ok = false;
      state_.status = kStateStoreError;
      state_.last_error = kMsgSaveFailed;
      return Fail(kErrSaveConnection);
    }
  }
  StartCatalogSyncLoop();
  return Ok();
}

zolvex::Status Service::AcknowledgeWithRetry(std::string_view device_code) {
  zolvex::Status last = Fail(kErrAcknowledgeFailed);
  for (int attempt = 0; attempt < kAckAttempts; ++attempt) {
    if (lifecycle_.Done()) return Fail(kErrServiceClosed);
    // The pause follows the service's lifecycle and not the caller's context, so a cancelled poll
    // does not cut the retries short. The first try has no pause before it.
    if (attempt > 0 && !Pause(lifecycle_, kAckPause)) return Fail(kErrServiceClosed);
    last = Acknowledge(device_code);
    if (last) return last;
    // Repeating can't change a permanent refusal, so it is returned at once for NoteAckFailure to
    // sort.
    if (IsPermanentAck(last.error())) return last;
  }
  return last;
}

// Expired and denied are final and drop the key. Any other error keeps it, so that the finishing
// can be tried again.
void Service::NoteAckFailure(const Snapshot& snap, const Error& error) {
  if (error.Is(kErrAuthorizationExpired)) {
    MarkDoomedCredential(snap, kStateExpired, kMsgExpired);
  } else if (error.Is(kErrAuthorizationDenied)) {
    MarkDoomedCredential(snap, kStateRejected, kMsgDenied);
  } else {
    SetErrorIfSame(snap, kStateConnectionError, kMsgAckFailed);
  }
}

// For a key that can no longer be acknowledged: it is cleared together with its device, leaving
// nothing to resume. A snapshot that no longer matches changes nothing.
void Service::MarkDoomedCredential(const Snapshot& snap, std::string_view status,
                                   std::string_view message) {
  std::lock_guard lock(mu_);
  if (!SameCredentialLocked(snap)) return;
  ++balance_seq_;
  state_.status = std::string(status);
  state_.last_error = std::string(message);
  state_.encrypted_api_key.clear();
  state_.acked = false;
  state_.catalog_ok = false;
  state_.device.reset();
  (void)PersistStateLocked(state_);
}

SummaryOutcome Service::Cancel(const Context&) {
  auto work = BeginWork();
  if (!work) return WithError({}, work.error());
  std::string device_code;
  std::string unacked_key;
  {
    // First of two locked steps: the code is read and the poll stopped here, the remote cancel
    // runs unlocked, and the state is changed afterwards.
    std::lock_guard lock(mu_);
    if (closed_) return WithError({}, kErrServiceClosed);
    if (state_.device) device_code = state_.device->device_code;
    if (poll_cancel_) std::exchange(poll_cancel_, nullptr)();
  }
  (void)CancelRemote(device_code);
  {
    std::lock_guard lock(mu_);
    // The sign-in may have completed during the remote call. A finished connection is kept and
    // returned as it is.
    if (HasSavedKey(state_) && state_.acked && state_.status == kStateConnected) {
      return {SummaryLocked(), std::nullopt};
    }
    ++epoch_;
    state_.status = kStateCancelled;
    state_.device.reset();
    state_.last_error.clear();
    // Only a key that was never acknowledged is removed; an acknowledged one stays saved under the
    // cancelled status.
    if (!state_.acked) {
      unacked_key = std::exchange(state_.encrypted_api_key, std::string());
      state_.catalog_ok = false;
    }
    if (!PersistStateLocked(state_)) {
      state_.status = kStateStoreError;
      state_.last_error = kMsgSaveFailed;
      return WithError(SummaryLocked(), kErrSaveConnection);
    }
  }
  // The service may already hold the received key; it is revoked so that
  // no key stays there that this desktop no longer knows.
  if (!unacked_key.empty()) {
    auto key = localcrypto::Decrypt(data_dir_, unacked_key);
    if (key && !Trim(*key).empty()) (void)RevokeRemote(*key);
  }
  return {Status(), std::nullopt};
}

SummaryOutcome Service::Disconnect(const Context&) {
  auto work = BeginWork();
  if (!work) return WithError({}, work.error());
  std::string sealed;
  {
    std::lock_guard lock(mu_);
    if (closed_) return WithError({}, kErrServiceClosed);
    // Stopped first, so that the poll does not bring in a new key while the old one is being
    // revoked.
    if (poll_cancel_) std::exchange(poll_cancel_, nullptr)();
    sealed = state_.encrypted_api_key;
    // Raised here so that a finishing already under way can't write during the revocation, and
    // again below for one that began in between.
    ++epoch_;
  }
  if (!Trim(sealed).empty()) {
    auto key = localcrypto::Decrypt(data_dir_, sealed);
    // The result is ignored: the local side is cleared even when the service can't be reached.
    if (key && !Trim(*key).empty()) (void)RevokeRemote(*key);
  }
  std::lock_guard lock(mu_);
  ++epoch_;
  // The models go before the state. If clearing them fails, the state with its key is kept and
  // Disconnect can be repeated.
  auto cleared = ClearManagedModels();
  if (!cleared) {
    state_.status = kStateStoreError;
    state_.last_error = kMsgSaveFailed;
    return WithError(SummaryLocked(), kErrSaveConnection);
  }
  catalog_version_ = std::max(catalog_version_, state_.catalog_version) + 1;
  ++balance_seq_;
  pending_catalog_etag_.clear();
  last_catalog_check_at_ = {};
  last_catalog_attempt_at_ = {};
  catalog_failures_ = 0;
  // Starts from the defaults but carries the version and the configuration revision over, so the
  // version does not fall back to an earlier number.
  PersistedState fresh = DefaultState();
  fresh.authorization_origin = origin_;
  fresh.catalog_version = catalog_version_;
  fresh.catalog_config_revision = *cleared;
  state_ = std::move(fresh);
  if (!PersistStateLocked(state_)) {
    state_.status = kStateStoreError;
    state_.last_error = kMsgSaveFailed;
    return WithError(SummaryLocked(), kErrSaveConnection);
  }
  return {SummaryLocked(), std::nullopt};
}

zolvex::Status Service::OpenWallet() { return OpenTrusted(""); }

// Tries the address as a wallet page of the configured origin first, then as a verification page
// of the sign-in's origin, which may differ. The validated form is what gets opened; an address
// that passes neither check is refused.
zolvex::Status Service::OpenTrusted(std::string_view address) {
  std::string target = Trim(address);
  if (target.empty()) target = ProviderBaseURL(origin_) + "/console/topup";
  if (auto wallet = ValidateWalletURL(origin_, target)) return open_url_(*wallet);
  auto page = ValidateVerificationURL(Origin(), target);
  if (!page) return Fail(page.error());
  return open_url_(*page);
}

// Picks up what the last run left: an unfinished key is finished, a pending sign-in is polled
// again or marked expired, and a connected key is checked with the service.
zolvex::Status Service::Recover(const Context& ctx) {
  auto work = BeginWork();
  if (!work) return Fail(work.error());
  StartCatalogSyncLoop();
  bool finish = false;
  PersistedState copy;
  {
    std::lock_guard lock(mu_);
    finish = NeedsFinalizeLocked();
    copy = state_;
  }
  if (finish) {
    // The finishing runs on a counted worker; the start waits for it at
    // most kRecoverBound, after which it goes on in the background.
    struct Done {
      std::mutex mu;
      bool finished = false;
      zolvex::Status result = Ok();
    };
    // Shared, because the worker can outlive this call when the wait below runs out first.
    auto done = std::make_shared<Done>();
    Context finished_ctx = Context::Background().WithCancel();
    auto started = StartWorker([this, done, finished_ctx](const Context& life) {
      zolvex::Status result = Ok();
      bool ran = TryFinalize(life, "", &result);
      {
        std::lock_guard lock(done->mu);
        done->finished = true;
        // If another finishing was already running, this counts as success for the start.
        done->result = ran ? result : Ok();
      }
      // Comes after the result is stored, so a waiter woken by it finds finished already set.
      finished_ctx.Cancel();
    });
    if (!started) return started;
    Context bound = ctx.WithCancel();
    // Ends the sleep as soon as the worker is done, so the start takes the full bound only when
    // the finishing is slow. The caller's own context ends it too.
    std::stop_callback on_done(finished_ctx.StopToken(), [bound] { bound.Cancel(); });
    (void)clock_->SleepFor(bound, kRecoverBound);
    std::lock_guard lock(done->mu);
    return done->finished ? done->result : Ok();
  }
  if (copy.status == kStatePending && copy.device) {
    if (clock_->Now() > ParseStateTime(copy.device->expires_at)) {
      SetError(kStateExpired, kMsgExpired);
      return Ok();
    }
    std::function<void()> launch;
    {
      std::lock_guard lock(mu_);
      // The state was copied under an earlier lock, so it is checked again. A filled poll_cancel_
      // means that a poll is already registered, and a second one must not start.
      if (closed_ || poll_cancel_ || !state_.device) return Ok();
      StartPollWorkerLocked(*state_.device, &launch);
    }
    launch();
    return Ok();
  }
  if (copy.status == kStateConnected && HasSavedKey(copy)) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return Ok();
      // Set before the worker starts, so there is no moment when the check is due but not marked.
      // It is cleared by the worker, or below if no worker could be started.
      startup_verify_pending_ = true;
    }
    auto started = StartWorker([this](const Context& life) {
      VerifyRemote(life);
      std::lock_guard lock(mu_);
      startup_verify_pending_ = false;
    });
    if (!started) {
      std::lock_guard lock(mu_);
      startup_verify_pending_ = false;
    }
  }
  return Ok();
}

void Service::VerifyRemote(const Context& life) {
  // Read before the request, so a balance change that happens meanwhile makes this answer outdated
  // and it is not applied.
  const uint64_t seq = CurrentBalanceSeq();
  auto credential = Resolve();
  if (!credential) return;
  auto remote = RemoteConnectionOf(credential->api_key);
  if (life.Done() || !remote) return;
  if (remote->status == 401 || remote->status == 403) {
    MarkRevoked();
    return;
  }
  // Other answers, such as a 500, say nothing about the key, so the state stays as it is.
  if (remote->status < 200 || remote->status > 299) return;
  ApplyRemoteConnectionViewIfCurrent(seq, remote->view);
  const std::string tag = Trim(remote->view.catalog_etag);
  if (!tag.empty()) {
    std::lock_guard lock(mu_);
    // The list counts as current only if the tag matches, its prices came with it, the same client
    // version fetched it and it was applied. Then the times are refreshed without a download;
    // otherwise the sync below is forced.
    if (tag == state_.catalog_etag && state_.catalog_inline_pricing &&
        Trim(state_.catalog_client_version) == Trim(client_version_) && state_.catalog_ok) {
      const TimePoint now = clock_->Now();
      last_catalog_check_at_ = now;
      last_catalog_attempt_at_ = now;
      catalog_failures_ = 0;
      state_.catalog_synced_at = FormatStateTime(now);
      (void)PersistStateLocked(state_);
      return;
    }
  }
  CatalogSyncOptions forced;
  forced.force = true;
  (void)SyncCatalogIfNeeded(&life, forced);
}

}  // namespace zolvex::managed
