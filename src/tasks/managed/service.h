// Service is the workspace's one link to the user's account at the managed
// cloud service. It owns the saved connection ("zolvex-connection.json" in
// the data folder: the sign-in in progress, the sealed API key, the
// account, the balance and the catalogue bookkeeping), keeps the same
// record in memory and writes it back whole after every change that must
// survive a restart. Every other user of the managed service asks it for
// the credential at the moment of use (HasManagedCredential, Resolve,
// Origin); the provider configuration never holds the managed key.
//
// It also sends the requests of the device sign-in and of the account
// connection endpoint; they never touch the saved state, and the sign-in
// decides what an answer does to it.
//
// Threads: every method may be called from any thread once New returned;
// Close last, and never with the lock held. One mutex guards the state and
// the bookkeeping; no request, no sealing or opening of the key and no
// browser call runs under it. Status, HasManagedCredential and Origin copy
// fields under the lock and touch neither the disk nor the network. The
// requests run under the service's lifetime, which Close cancels; Close
// then waits for every counted operation and joins every worker thread.
#pragma once

#include <boost/json/fwd.hpp>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/kernel/app_error.h"
#include "base/kernel/clock.h"
#include "base/kernel/context.h"
#include "base/kernel/env.h"
#include "base/kernel/error.h"
#include "providers/generation/managed/managed_account.h"
#include "tasks/managed/catalog_model.h"
#include "tasks/managed/estimates.h"
#include "tasks/managed/state.h"

namespace zolvex::outbound {
class HttpClient;
}
namespace zolvex::workspace {
class ProviderConfig;
}

namespace zolvex::managed {

// The decrypted key and where and for whom it serves.
using Credential = generation::ManagedCredential;

inline constexpr char kManagedCredentialRef[] = "zolvex";
inline constexpr char kClientID[] = "zolvex-enterprise-v1";

struct Settings {
  // The workspace data folder; required.
  std::filesystem::path data_dir;
  // The configured origin; empty takes the test origin of the environment,
  // else the default origin.
  std::string origin;
  // The client of every account request; DefaultHTTPClient when null.
  std::shared_ptr<const outbound::HttpClient> http_client;
  // Shows a page in the user's browser; xdg-open when empty.
  std::function<zolvex::Status(std::string_view url)> open_url;
  // The clock of stored times, expiries and waits; the real one when null.
  const Clock* clock = nullptr;
  // When set, waits sleep through it instead of the clock.
  std::function<void(Duration)> sleep;
  // Where the managed channel and its models are written; may be null.
  std::shared_ptr<const workspace::ProviderConfig> provider;
  // Sent as the client version; "dev" when blank.
  std::string client_version;
  // Sent as the device name; the computer's host name, else "Zolvex".
  std::string hostname;
  // Replaces the file write of every save.
  std::function<zolvex::Status(const PersistedState&)> persist_fn;
  // Period of the catalogue loop; zero means 15 minutes, negative none.
  Duration catalog_sync_interval{};
  // Starts a long-running loop of the workspace's background worker (false
  // when it does not); unset, or refused, the catalogue's periodic pass
  // runs on a worker of the service. Either way Close waits for it.
  std::function<bool(std::function<void(const Context&)>)> start_loop;
  // Replaces the model list request (key, provider base address): its
  // answer is always a fresh list without inline prices.
  std::function<Result<std::vector<CatalogModel>>(std::string_view api_key,
                                                  std::string_view base_url)>
      fetch_catalog;
  // Where the test origin variable is read; the process environment when
  // empty.
  EnvLookup env;
};

// The connection as the user interface shows it.
struct Summary {
  std::string state;
  std::string user_code;
  std::string verification_uri;
  std::string expires_at;
  std::optional<Account> account;
  std::string key_name;
  std::string token_id;
  std::string market;
  std::string wallet_url;
  std::string balance;
  std::string balance_cny;
  bool catalog_failed = false;
  int64_t catalog_revision = 0;
  int64_t catalog_config_revision = 0;
  bool catalog_syncing = false;
  std::string error_reason;
  std::string connected_at;
  std::string credential_ref;
  bool has_credential = false;
};
// Compact JSON, keys in the order above, each left out when empty except
// "hasCredential".
std::string SummaryJson(const Summary& summary);

// What Start, Cancel, Disconnect and RefreshBalance give back: the summary,
// with the failure beside it when there was one. The summary is empty only
// when the service was closed on entry.
struct SummaryOutcome {
  Summary summary;
  std::optional<Error> error;
  bool ok() const { return !error.has_value(); }
};

// The wallet's records as the local API shows them.
struct TopUpMethod {
  std::string type;
  std::string name;
  int64_t min_topup = 0;
};
struct TopUpBonusTier {
  double threshold = 0;
  double bonus = 0;
};
struct TopUpCardInfo {
  std::string payment_currency;
  std::string credit_currency;
  int64_t min_amount = 0;
  int64_t max_amount = 0;
  std::string usd_cny_rate;
};
struct TopUpInfoView {
  std::string currency = "CNY";
  bool enable_online_topup = false;
  std::vector<TopUpMethod> pay_methods;
  int64_t min_topup = 0;
  int64_t max_topup = 0;
  std::vector<int64_t> amount_options;
  bool bonus_enabled = false;
  std::vector<TopUpBonusTier> bonus_tiers;
  bool enable_card_topup = false;
  std::optional<TopUpCardInfo> card;
  std::string balance_cny;
};
struct TopUpCheckoutInput {
  std::string payment_method;
  int64_t amount = 0;
  std::string amount_usd;
  std::string trade_no;
};
struct TopUpMoney {
  std::string currency;
  std::string value;
};
struct TopUpCheckoutResult {
  std::string trade_no;
  std::string payment_method;
  std::string fx_rate;
  TopUpMoney amount;
  TopUpMoney credit;
  bool opened = false;
  std::string open_error;
};
struct TopUpReconcileResult {
  std::string status;
  bool credited = false;
  bool settled = false;
  int64_t retry_after = 0;
  std::string message;
  std::string balance_cny;
  Summary connection;
};
std::string TopUpInfoJson(const TopUpInfoView& view);
std::string TopUpCheckoutJson(const TopUpCheckoutResult& result);
std::string TopUpReconcileJson(const TopUpReconcileResult& result);

// Balance of a remote answer over the current one: quota 0 or less is an
// empty wallet; a text of digits with optionally two decimals is taken;
// anything else keeps what is known.
std::pair<std::string, std::string> NormalizeRemoteBalance(std::string_view remote_text,
                                                           std::optional<int64_t> quota,
                                                           std::string_view current_balance,
                                                           std::string_view current_cny);

// How a catalogue sync runs: `force` passes the cool-down, `bypass_etag`
// sends no entity tags and passes the failure back-off, `cooldown` skips a
// sync younger than it (zero: none).
struct CatalogSyncOptions {
  bool force = false;
  bool bypass_etag = false;
  Duration cooldown{};
};

// The answers of the sign-in requests.
struct DeviceCodeResponse {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::string verification_uri_complete;
  int64_t expires_in = 0;
  int64_t interval = 0;
};
struct TokenSuccess {
  std::string api_key;
  std::string base_url;
  std::string market;
  std::string group;
  std::string key_name;
  std::string token_id;
  std::optional<Account> account;
  std::string balance_cny;
  std::optional<int64_t> quota;
  int64_t quota_per_unit = 0;
};
// A token poll: an OAuth error code (no key yet, or a refusal), or the key.
struct TokenPoll {
  std::string code;
  std::optional<TokenSuccess> success;
};
struct ConnectionView {
  std::string market;
  std::optional<Account> account;
  std::string token_id;
  std::string key_name;
  std::string balance_cny;
  std::optional<int64_t> quota;
  int64_t quota_per_unit = 0;
  std::string catalog_etag;
};
struct RemoteConnection {
  // 0 when nothing was answered.
  int status = 0;
  ConnectionView view;
};
// The checked identifiers of a token answer.
struct TokenIdentity {
  std::string account_id;
  std::string token_id;
};

// The answer of an authenticated request: any status, the body cut at
// 1 MiB.
struct AuthedAnswer {
  int status = 0;
  std::string body;
};

class Service final : public generation::ManagedAccount {
 public:
  // Fails for an unacceptable configured origin or an empty data folder;
  // a missing, unreadable or foreign connection file does not stop it.
  static Result<std::unique_ptr<Service>> New(Settings settings);
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Ends the service: counted operations refuse from now on, requests in
  // flight and waits are cancelled, and every counted operation and worker
  // is awaited. A second call only waits again.
  void Close();

  Summary Status() const;
  bool HasManagedCredential() const override;
  Result<Credential> Resolve() const override;
  std::string Origin() const override;
  // The configured origin, canonical.
  const std::string& ConfiguredOrigin() const { return origin_; }

  // Marks a saved key revoked (the service no longer accepts it); nothing
  // without a saved key.
  void MarkRevoked();
  // Sets and saves a state; nothing after Close. A state other than
  // "pending" ends a device poll.
  void SetError(std::string_view status, std::string_view message);

  // ---- The sign-in and the connection's lifecycle.
  // Begins a sign-in (a device code, the confirmation page in the browser,
  // a background poll), or finishes a received key, or answers the state
  // that stands.
  SummaryOutcome Start(const Context& ctx);
  // Ends a sign-in in progress; a connected account stays connected.
  SummaryOutcome Cancel(const Context& ctx);
  // Forgets the account locally whatever the service answers; the key is
  // revoked at the service best-effort.
  SummaryOutcome Disconnect(const Context& ctx);
  // Opens the wallet page of the configured origin in the browser.
  zolvex::Status OpenWallet();
  // Called once at start: finishes a received key (at most 10 s on this
  // thread, the rest on a worker), resumes a pending poll without opening
  // the browser, or verifies a connected account in the background.
  zolvex::Status Recover(const Context& ctx);

  // ---- The wallet.
  // Quota units per yuan of the saved connection; 0 without a key.
  int64_t QuotaPerYuan() const;
  SummaryOutcome RefreshBalance(const Context* ctx);
  Result<TopUpInfoView> TopUpInfo(const Context* ctx);
  Result<TopUpCheckoutResult> StartTopUpCheckout(const Context* ctx,
                                                 const TopUpCheckoutInput& input);
  Result<TopUpReconcileResult> ReconcileTopUp(const Context* ctx, std::string_view trade_no);

  // ---- The managed channel's catalogue: fetched with the saved key and
  // written into the provider configuration's "zolvex" channel.
  // A forced refresh without entity tags; the fetched models.
  Result<std::vector<CatalogModel>> RefreshCatalog(const Context* ctx);
  // A sync unless the back-off or the cool-down says otherwise; the
  // summary after it and the refresh's error. A null ctx runs under the
  // service's lifetime.
  SummaryOutcome SyncCatalogIfNeeded(const Context* ctx, CatalogSyncOptions options);
  // A catalogue tag the service advertised on another answer: it confirms
  // the saved catalogue or starts a forced sync on a counted worker.
  void NoteRemoteCatalogETag(std::string_view tag);
  // The configuration as it may be shown: the managed channel's secrets
  // emptied and, while a key is saved, the origin as its "baseUrl".
  boost::json::value RedactConfig(const boost::json::value& config) const;
  // A written configuration's managed channel rebuilt from the stored one
  // (PreserveManagedChannel with the saved key's presence).
  void PreserveWrite(boost::json::value& incoming, const boost::json::value& stored) const;
  // Starts the background pass once per service (never when the interval
  // is negative); its first check comes one interval after the start.
  void StartCatalogSyncLoop();

  // ---- Price estimates of generation orders on the managed channel: the
  // service's own estimate with the saved credential, bounded by 3 s.
  Result<PricingEstimateAnswer> EstimatePricing(const Context* ctx,
                                                const std::vector<PricingEstimateTarget>& targets);

  // ---- The requests of the sign-in and of the account connection. Each
  // runs under the service's lifetime and reads at most 1 MiB of answer.
  Result<DeviceCodeResponse> RequestDeviceCode() const;
  Result<TokenPoll> PollToken(std::string_view device_code) const;
  zolvex::Status Acknowledge(std::string_view device_code) const;
  zolvex::Status CancelRemote(std::string_view device_code) const;
  // A failure to send is an error; any answer is its status, with the view
  // decoded below 300 ("企业连接信息无效" when it does not decode).
  Result<RemoteConnection> RemoteConnectionOf(std::string_view api_key) const;
  zolvex::Status RevokeRemote(std::string_view api_key) const;

  // ---- Authenticated JSON requests of the account endpoints below the API
  // base ("/v1" + path), with the mapping of their failures. A null ctx
  // runs under the service's lifetime.
  Result<AuthedAnswer> AuthedJSONRequest(const Context* ctx, Duration timeout,
                                         std::string_view method, std::string_view path,
                                         const std::string* json_body) const;
  AppError MapUpstreamStatusError(int status, std::string_view body, std::string_view fallback);
  AppError MapUpstreamEnvelopeError(std::string_view body, std::string_view fallback);

  // Registers one running operation; the guard releases it. Fails with
  // kErrServiceClosed after Close began.
  class WorkGuard {
   public:
    explicit WorkGuard(Service* s) : s_(s) {}
    WorkGuard(WorkGuard&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    WorkGuard& operator=(WorkGuard&&) = delete;
    ~WorkGuard();

   private:
    Service* s_;
  };
  Result<WorkGuard> BeginWork();
  // True when the duration elapsed, false when ctx ended first.
  bool Pause(const Context& ctx, Duration d) const;
  // A request context that either the caller or Close can end; call the
  // release function when done.
  std::pair<Context, std::function<void()>> BoundRequestContext(const Context* caller) const;
  const Context& Lifecycle() const { return lifecycle_; }

 private:
  explicit Service(Settings settings, std::string origin);

  Summary SummaryLocked() const;
  bool NeedsFinalizeLocked() const;
  zolvex::Status PersistStateLocked(const PersistedState& state);
  // Runs `fn` on a counted worker thread that Close joins.
  zolvex::Status StartWorker(std::function<void(const Context&)> fn);
  void EndWork();
  Result<std::string> PostJSON(std::string_view path, const std::string& body, int* status) const;

  // The sign-in's steps.
  struct Snapshot {
    std::string encrypted_api_key;
    std::string token_id;
    std::string origin;
    std::string account_id;
    uint64_t epoch = 0;
  };
  Snapshot SnapshotLocked() const;
  bool SameCredentialLocked(const Snapshot& snap) const;
  void PollLoop(const Context& ctx, std::string device_code, int64_t interval_seconds,
                TimePoint expiry);
  void UpdatePollMessage(std::string_view device_code, std::string_view message);
  zolvex::Status AcceptToken(const Context& ctx, std::string_view device_code,
                             const TokenSuccess& token);
  // Runs the finishing unless one already runs; false when it did not run.
  bool TryFinalize(const Context& ctx, std::string_view previous_account_id,
                   zolvex::Status* result);
  zolvex::Status FinalizeSavedCredential(const Context& ctx, std::string_view previous_account_id);
  zolvex::Status AcknowledgeWithRetry(std::string_view device_code);
  void NoteAckFailure(const Snapshot& snap, const Error& error);
  void MarkDoomedCredential(const Snapshot& snap, std::string_view status,
                            std::string_view message);
  // Sets a state only while the key is the one a step started from.
  void SetErrorIfSame(const Snapshot& snap, std::string_view status, std::string_view message);
  zolvex::Status OpenTrusted(std::string_view address);
  void VerifyRemote(const Context& ctx);
  void StartPollWorkerLocked(const PersistedDevice& device, std::function<void()>* launch);
  // The catalogue's requests and refreshes.
  struct CatalogFetchResult {
    std::vector<CatalogModel> models;
    bool not_modified = false;
    std::string catalog_etag;
    std::string price_catalog_etag;
    bool inline_pricing = false;
    bool keep_prices = false;
  };
  enum class PriceOutcome { kUnavailable, kUpdated, kNotModified, kAbsent };
  struct PriceFetch {
    PriceOutcome outcome = PriceOutcome::kUnavailable;
    std::map<std::string, std::string> prices;
    std::string tag;
  };
  // One refresh, shared by the callers that arrive while it runs.
  struct CatalogCall {
    std::mutex mu;
    std::condition_variable_any cv;
    bool done = false;
    bool bypass_etag = false;
    std::vector<CatalogModel> models;
    std::optional<Error> err;
  };
  Result<CatalogFetchResult> FetchModelListConditional(const Context& ctx, std::string_view api_key,
                                                       std::string_view tag) const;
  PriceFetch FetchPriceCatalogConditional(const Context& ctx, std::string_view tag) const;
  Result<CatalogFetchResult> FetchModelsConditional(const Context& ctx, std::string_view api_key,
                                                    std::string_view tag,
                                                    std::string_view price_tag,
                                                    bool inline_known) const;
  Result<std::vector<CatalogModel>> RefreshCatalogWith(const Context* ctx,
                                                       CatalogSyncOptions options);
  Result<std::vector<CatalogModel>> ExecuteCatalogRefresh(const Context& ctx,
                                                          const CatalogSyncOptions& options);
  bool CanSyncCatalogStateLocked() const;
  Duration CatalogFailureBackoffLocked() const;
  void NoteCatalogFailureLocked();
  // A forced sync on a counted worker.
  void StartForcedSync();
  Result<int64_t> ClearManagedModels() const;
  void ApplyRemoteBalanceIfCurrent(uint64_t seq, std::string_view text,
                                   std::optional<int64_t> quota);
  void ApplyAuthoritativeBalance(std::string_view text, std::optional<int64_t> quota);
  void ApplyRemoteConnectionViewIfCurrent(uint64_t seq, const ConnectionView& view);
  uint64_t CurrentBalanceSeq() const;

  // Fixed by New.
  std::filesystem::path data_dir_;
  std::string origin_;
  std::shared_ptr<const outbound::HttpClient> http_;
  std::function<zolvex::Status(std::string_view)> open_url_;
  const Clock* clock_;
  std::function<void(Duration)> sleep_;
  std::shared_ptr<const workspace::ProviderConfig> provider_;
  std::string client_version_;
  std::string hostname_;
  std::function<zolvex::Status(const PersistedState&)> persist_fn_;
  Duration catalog_sync_interval_;
  std::function<Result<std::vector<CatalogModel>>(std::string_view, std::string_view)>
      fetch_catalog_;
  std::function<bool(std::function<void(const Context&)>)> start_loop_;

  mutable std::mutex mu_;
  PersistedState state_;
  uint64_t balance_seq_ = 0;
  int64_t catalog_version_ = 0;
  TimePoint last_catalog_check_at_{};
  TimePoint last_catalog_attempt_at_{};
  int catalog_failures_ = 0;
  std::string pending_catalog_etag_;
  std::shared_ptr<CatalogCall> catalog_call_;
  bool catalog_sync_started_ = false;
  bool startup_verify_pending_ = false;
  std::function<void()> poll_cancel_;
  // A finishing of a received key runs; Cancel and Disconnect advance the
  // epoch, so a finishing that began before them writes nothing after.
  bool finishing_ = false;
  uint64_t epoch_ = 0;
  bool closed_ = false;
  // A file that could not be used at start is moved aside by the first
  // save instead of being overwritten.
  bool set_aside_pending_ = false;

  Context lifecycle_;
  std::mutex work_mu_;
  std::condition_variable work_cv_;
  int workers_ = 0;
  std::list<std::jthread> threads_;
};

// What the user is told when the sealed key cannot be opened.
std::string CredentialFailureDetail(const Error& failure);
// Which origin a saved state belongs to, given the canonical configured
// origin; kErrSaveConnection for a state of another origin.
Result<std::string> SavedOrigin(std::string_view configured, const PersistedState& state);
// The checks of a token answer; the account and key ids in canonical form.
Result<TokenIdentity> ValidateTokenSuccess(std::string_view origin, const TokenSuccess& success);
// The OAuth error code of an answer body; "" when it has none.
std::string ParseOAuthError(std::string_view body);
// The acknowledgement refused for good (expired or denied).
bool IsPermanentAck(const Error& error);

}  // namespace zolvex::managed
