// The managed channel's catalogue sync: the model list and the price
// catalogue fetched with conditional requests, one refresh shared by every
// caller that arrives while it runs, failures backed off, tags the service
// advertises followed, and a background pass every interval. A changed
// catalogue is written into the provider configuration while the service's
// lock is held (the service's lock first, then the configuration's).
#include <algorithm>
#include <boost/json.hpp>

#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/localcrypto/local_crypto.h"
#include "providers/modelcatalog/catalog_capabilities.h"
#include "providers/modelcatalog/catalogues/channel_catalog.h"
#include "providers/pricing/table.h"
#include "system/outbound/client.h"
#include "tasks/managed/channel.h"
#include "tasks/managed/client.h"
#include "tasks/managed/errors.h"
#include "tasks/managed/media_internal.h"
#include "tasks/managed/origin.h"
#include "tasks/managed/service.h"

namespace zolvex::managed {
namespace {

namespace json = boost::json;

// Body limit handed to Exchange for both the model list and the price catalogue: 4 MiB.
constexpr size_t kListBytes = size_t{4} << 20;
constexpr size_t kNotModifiedBytes = 65536;
// First wait after a failure and the cap on its doubling; CatalogFailureBackoffLocked adjusts both
// to the sync interval.
constexpr Duration kBaseBackoff = std::chrono::seconds(30);
constexpr Duration kBackoffCeiling = std::chrono::minutes(15);
// Least time between two state writes made just because an advertised tag confirmed the stored
// catalogue.
constexpr Duration kConfirmRewrite = std::chrono::seconds(60);

constexpr char kMsgListFailed[] = "读取模型列表失败";
constexpr char kMsgListInvalid[] = "模型列表无效";
constexpr char kMsgRefreshFailed[] = "读取模型列表失败，请重试";
constexpr char kMsgCapabilitiesFailed[] = "读取模型能力失败，请重试";
constexpr char kMsgConnectionChanged[] = "企业连接已改变，请重新读取模型";

Error Ended(const Context& ctx) { return ctx.Err().error(); }

// A missing value and a JSON null both become "", so later code has one form for "nothing sent".
std::string RawText(const std::optional<json::value>& v) {
  if (!v || v->is_null()) return {};
  return WriteJson(*v);
}

// Converts a parsed item into the plain value, keeping JSON parts as text. Media capabilities that
// are not an object, or that fail to decode, leave the map empty without failing the item; their
// version text is copied all the same.
CatalogModel FromItem(const modelcatalog::ChannelModelCatalogItem& item) {
  CatalogModel m;
  m.id = item.id;
  m.display_name = item.display_name;
  m.model_type = item.model_type;
  m.supported_endpoint_types = item.supported_endpoint_types;
  if (item.image_capabilities) m.image_capabilities = WriteJson(*item.image_capabilities);
  if (item.video_capabilities) m.video_capabilities = WriteJson(*item.video_capabilities);
  if (item.video_pricing) m.video_pricing = WriteJson(*item.video_pricing);
  m.image_capabilities_version = Trim(item.image_capabilities_version.value_or(""));
  m.video_capabilities_version = Trim(item.video_capabilities_version.value_or(""));
  m.media_capabilities_version = Trim(item.media_capabilities_version.value_or(""));
  m.pricing = RawText(item.pricing);
  if (item.media_capabilities && item.media_capabilities->is_object()) {
    if (auto decoded = DecodeMediaCapabilities(item.media_capabilities->get_object())) {
      m.media_capabilities = std::move(*decoded);
    }
  }
  return m;
}

// The standard header wins; the service's own header is read when ETag is missing or blank. The
// result is "" when neither is there.
std::string AnswerTag(const outbound::Headers& headers) {
  std::string tag = Trim(headers.Get("ETag"));
  if (tag.empty()) tag = Trim(headers.Get("X-Zolvex-Catalog-ETag"));
  return tag;
}

bool AbsentPricing(const std::string& raw) {
  std::string t = Trim(raw);
  return t.empty() || t == "null";
}

// Fills gaps and never overrides: a price that came with the model stays, and a model whose id is
// not in the map stays without one.
void MergeFallbackPricing(std::vector<CatalogModel>& models,
                          const std::map<std::string, std::string>& prices) {
  for (CatalogModel& m : models) {
    if (!AbsentPricing(m.pricing)) continue;
    if (auto it = prices.find(m.id); it != prices.end()) m.pricing = it->second;
  }
}

}  // namespace

// One GET of the model list. An empty tag makes the request unconditional, so the answer carries
// the whole list. With a tag, a 304 comes back as not_modified with no models, and the caller must
// not take that for an empty catalogue.
Result<Service::CatalogFetchResult> Service::FetchModelListConditional(const Context& ctx,
                                                                       std::string_view api_key,
                                                                       std::string_view tag) const {
  auto [call, release] = BoundRequestContext(&ctx);
  outbound::HttpRequest request;
  request.url = ProviderBaseURL(Origin()) + "/v1/models";
  request.headers.Set("Authorization", "Bearer " + std::string(api_key));
  request.headers.Set("Accept", "application/json");
  const std::string sent = Trim(tag);
  if (!sent.empty()) request.headers.Set("If-None-Match", sent);
  auto answer = Exchange(*http_, call, std::move(request), kListBytes);
  release();
  if (!answer) return Fail(Error::Wrap(kMsgListFailed, answer.error()));
  const int status = answer->head.status;
  CatalogFetchResult r;
  r.catalog_etag = AnswerTag(answer->head.headers);
  if (status == 304) {
    r.not_modified = true;
    // A 304 need not repeat its tag. The one just sent is still the right one, and keeping it lets
    // the next request be conditional too.
    if (r.catalog_etag.empty()) r.catalog_etag = sent;
    return r;
  }
  // Kept apart from the other failures because ExecuteCatalogRefresh marks the connection revoked
  // on this error, while the rest are counted for back-off.
  if (status == 401 || status == 403) return Fail(kErrConnectionInvalid);
  if (status > 299) return Fail(kMsgListFailed);
  auto items = modelcatalog::ParseChannelModelCatalog(answer->body, "openai");
  if (!items) return Fail(kMsgListInvalid);
  for (const auto& item : modelcatalog::OverlayCatalogVideoCapabilities(std::move(*items))) {
    r.models.push_back(FromItem(item));
  }
  // With inline prices FetchModelsConditional skips the separate price catalogue altogether.
  r.inline_pricing =
      ToLowerAscii(Trim(answer->head.headers.Get("X-Zolvex-Catalog-Pricing"))) == "inline";
  return r;
}

// Returns an outcome instead of an error, so trouble with prices cannot fail a refresh of the
// models. No key is sent. A transport failure, an unexpected status or an unreadable body leaves
// the PriceFetch at its defaults, while 404 is reported apart as kAbsent: the service has no price
// catalogue.
Service::PriceFetch Service::FetchPriceCatalogConditional(const Context& ctx,
                                                          std::string_view tag) const {
  auto [call, release] = BoundRequestContext(&ctx);
  outbound::HttpRequest request;
  request.url = ProviderBaseURL(Origin()) + "/api/enterprise/catalog";
  request.headers.Set("Accept", "application/json");
  const std::string sent = Trim(tag);
  if (!sent.empty()) request.headers.Set("If-None-Match", sent);
  auto answer = Exchange(*http_, call, std::move(request), kListBytes);
  release();
  PriceFetch out;
  if (!answer) return out;
  const int status = answer->head.status;
  const std::string got = Trim(answer->head.headers.Get("ETag"));
  if (status == 304) {
    out.outcome = PriceOutcome::kNotModified;
    out.tag = got.empty() ? sent : got;
    return out;
  }
  if (status == 404) {
    out.outcome = PriceOutcome::kAbsent;
    return out;
  }
  if (status != 200) return out;
  auto prices = pricing::ParseCatalog(answer->body);
  if (!prices) return out;
  out.outcome = PriceOutcome::kUpdated;
  out.prices = std::move(*prices);
  out.tag = got;
  return out;
}

// Joins the two conditional fetches into one result. The list is asked for first, since its answer
// decides whether prices are needed at all: inline prices end the work there. inline_known says
// that the catalogue stored under the given tag had inline prices, which a 304 does not have to
// repeat.
Result<Service::CatalogFetchResult> Service::FetchModelsConditional(const Context& ctx,
                                                                    std::string_view api_key,
                                                                    std::string_view tag,
                                                                    std::string_view price_tag,
                                                                    bool inline_known) const {
  CatalogFetchResult list;
  // An injected fetcher replaces the HTTP list request. It supplies models and no tag; the price
  // step below still follows.
  if (fetch_catalog_) {
    ZX_ASSIGN_OR_RETURN(list.models, fetch_catalog_(api_key, ProviderBaseURL(Origin())));
  } else {
    ZX_ASSIGN_OR_RETURN(list, FetchModelListConditional(ctx, api_key, tag));
  }
  if (list.not_modified) {
    if (inline_known) {
      list.inline_pricing = true;
      return list;
    }
    PriceFetch price = FetchPriceCatalogConditional(ctx, price_tag);
    // Neither half has anything new to apply, so the answer stays not_modified. If the price fetch
    // failed, its tag is empty and ExecuteCatalogRefresh leaves the stored one alone.
    if (price.outcome == PriceOutcome::kNotModified ||
        price.outcome == PriceOutcome::kUnavailable) {
      list.price_catalog_etag = price.tag;
      return list;
    }
    // Prices changed under an unchanged model list: the list again, whole.
    ZX_ASSIGN_OR_RETURN(CatalogFetchResult fresh, FetchModelListConditional(ctx, api_key, ""));
    // The second answer may have switched to inline prices. Those win, and the separate catalogue
    // fetched a moment ago is dropped with its tag.
    if (fresh.inline_pricing) return fresh;
    fresh.price_catalog_etag = price.tag;
    if (price.outcome == PriceOutcome::kUpdated) MergeFallbackPricing(fresh.models, price.prices);
    return fresh;
  }
  if (list.inline_pricing) return list;
  PriceFetch price = FetchPriceCatalogConditional(ctx, price_tag);
  list.price_catalog_etag = price.tag;
  if (price.outcome == PriceOutcome::kUpdated) {
    MergeFallbackPricing(list.models, price.prices);
  } else if (price.outcome != PriceOutcome::kAbsent) {
    // No price data is in hand although a catalogue may exist, so the prices already in the
    // configuration must survive the write. With kAbsent the flag stays unset and stored prices
    // are not kept.
    list.keep_prices = true;
  }
  return list;
}

// Whether a background sync may run: service open, key stored, connection acknowledged, and the
// status either connected or failed at the catalogue step. The caller holds mu_.
bool Service::CanSyncCatalogStateLocked() const {
  return !closed_ && !Trim(state_.encrypted_api_key).empty() && state_.acked &&
         (state_.status == kStateConnected || state_.status == kStateCatalogFailed);
}

// Wait required since the last attempt, doubling with the failure count. With a ten-minute
// interval, one failure gives 30 s, two 60 s, four 240 s, and six would give 960 s but are cut to
// 900 s. An interval under 30 s is the starting value itself, and one over 15 minutes raises the
// cap. The loop stops at the cap, so a large count cannot overflow the duration.
Duration Service::CatalogFailureBackoffLocked() const {
  if (catalog_failures_ <= 0) return Duration::zero();
  const Duration interval = catalog_sync_interval_;
  Duration base = interval > Duration::zero() && interval < kBaseBackoff ? interval : kBaseBackoff;
  const Duration ceiling = std::max(interval, kBackoffCeiling);
  for (int i = 1; i < catalog_failures_ && base < ceiling; ++i) base *= 2;
  return std::min(base, ceiling);
}

// Records the two values the back-off is computed from. The caller holds mu_ and has checked that
// the failure belongs to the current connection.
void Service::NoteCatalogFailureLocked() {
  last_catalog_attempt_at_ = clock_->Now();
  ++catalog_failures_;
}

// Decides whether a refresh is due and runs it. The decision uses a copy taken under mu_, and the
// lock is released before any request. A skipped sync is no error: the caller gets the current
// summary. A null ctx stands for the service's own lifetime.
SummaryOutcome Service::SyncCatalogIfNeeded(const Context* ctx, CatalogSyncOptions options) {
  const Context& use = ctx != nullptr ? *ctx : lifecycle_;
  // Called at the moment of return, so after a refresh it shows the new state. It locks mu_ itself
  // and must not be called with the lock held.
  auto summary = [this] {
    std::lock_guard lock(mu_);
    return SummaryLocked();
  };
  if (use.Done()) return {summary(), Ended(use)};
  bool eligible;
  PersistedState saved;
  TimePoint last_check, last_attempt;
  std::string pending;
  Duration backoff;
  {
    std::lock_guard lock(mu_);
    eligible = CanSyncCatalogStateLocked();
    saved = state_;
    last_check = last_catalog_check_at_;
    last_attempt = last_catalog_attempt_at_;
    pending = pending_catalog_etag_;
    backoff = CatalogFailureBackoffLocked();
  }
  if (!eligible) return {summary(), std::nullopt};
  const TimePoint now = clock_->Now();
  // The back-off gives way to bypass_etag but not to force. A sync started by an advertised tag
  // therefore still waits it out.
  if (!options.bypass_etag && backoff > Duration::zero() && last_attempt != TimePoint{} &&
      now - last_attempt < backoff) {
    return {summary(), std::nullopt};
  }
  const bool version_changed = Trim(saved.catalog_client_version) != Trim(client_version_);
  const bool tag_differs = !pending.empty() && pending != saved.catalog_etag;
  const bool failed = saved.status == kStateCatalogFailed;
  // The cooldown applies when nothing speaks for a refresh. A changed client version, a differing
  // advertised tag or a failed catalogue each overrides it, as force does.
  if (!options.force && !version_changed && !tag_differs && !failed &&
      options.cooldown > Duration::zero()) {
    TimePoint last = last_check;
    // After a restart no check has been made in this process, so the saved sync time stands in. If
    // that is unknown as well, the refresh goes ahead.
    if (last == TimePoint{}) last = ParseStateTime(saved.catalog_synced_at);
    if (last != TimePoint{} && now - last < options.cooldown) return {summary(), std::nullopt};
  }
  // Stored tags could bring a 304, which carries no models to write. In these two cases the
  // catalogue has to be applied afresh, so the tags are withheld. Being set after the back-off
  // test, this does not lift the back-off.
  if (version_changed || failed) options.bypass_etag = true;
  auto refreshed = RefreshCatalogWith(&use, options);
  if (!refreshed) return {summary(), refreshed.error()};
  return {summary(), std::nullopt};
}

// The unconditional refresh. It goes straight to RefreshCatalogWith, so the back-off and cooldown
// tests of SyncCatalogIfNeeded do not apply.
Result<std::vector<CatalogModel>> Service::RefreshCatalog(const Context* ctx) {
  CatalogSyncOptions options;
  options.force = true;
  options.bypass_etag = true;
  return RefreshCatalogWith(ctx, options);
}

// The first caller puts a CatalogCall in catalog_call_ and does the work under its own context;
// callers arriving meanwhile wait for that call and share its models or its error. Of the options,
// bypass_etag alone matters here. The list is empty when the service answered that nothing had
// changed.
Result<std::vector<CatalogModel>> Service::RefreshCatalogWith(const Context* ctx,
                                                              CatalogSyncOptions options) {
  const Context& use = ctx != nullptr ? *ctx : lifecycle_;
  if (use.Done()) return Fail(Ended(use));
  for (;;) {
    std::unique_lock lock(mu_);
    if (closed_) return Fail(kErrServiceClosed);
    if (std::shared_ptr<CatalogCall> running = catalog_call_) {
      // mu_ must be free during the wait, because the running refresh needs it to finish. The
      // shared pointer keeps the call alive after the slot is cleared.
      lock.unlock();
      {
        // The wait ends with the call, the caller's context or the
        // service's lifetime.
        auto [either, release] = BoundRequestContext(&use);
        std::unique_lock wait(running->mu);
        const bool finished = either.Wait(running->cv, wait, [&] { return running->done; });
        wait.unlock();
        release();
        if (!finished) {
          if (use.Done()) return Fail(Ended(use));
          return Fail(Ended(lifecycle_));
        }
      }
      // A caller that wants the whole list cannot use the result of a conditional call, which may
      // be an empty 304 list. It goes round again and either starts its own refresh or joins a
      // newer one. An error is shared as it is.
      if (options.bypass_etag && !running->bypass_etag && !running->err) continue;
      if (running->err) return Fail(*running->err);
      return running->models;
    }
    auto call = std::make_shared<CatalogCall>();
    call->bypass_etag = options.bypass_etag;
    // The advertised tag is taken out before the request, so a tag found here afterwards must have
    // arrived during the run.
    const std::string taken = pending_catalog_etag_;
    pending_catalog_etag_.clear();
    catalog_call_ = call;
    {
      std::lock_guard work(work_mu_);
      // Counted while mu_ is still held and given back by EndWork below. The lock order here is
      // mu_ first, then work_mu_.
      ++workers_;
    }
    lock.unlock();

    auto result = ExecuteCatalogRefresh(use, options);

    bool follow_up = false;
    lock.lock();
    // The slot is emptied before the call is marked done. A waiter that goes round again would
    // otherwise meet the same finished call.
    if (catalog_call_ == call) catalog_call_.reset();
    // Another sync is needed if a tag came in during the run and is neither the one this run set
    // out with nor the one it stored. Setting out for "v2", storing "v2" and finding "v3" starts
    // one; finding "v2" again does not.
    follow_up = result.has_value() && CanSyncCatalogStateLocked() &&
                !pending_catalog_etag_.empty() && pending_catalog_etag_ != taken &&
                pending_catalog_etag_ != state_.catalog_etag;
    lock.unlock();
    {
      std::lock_guard done(call->mu);
      if (result) {
        call->models = *result;
      } else {
        call->err = result.error();
      }
      call->done = true;
    }
    call->cv.notify_all();
    EndWork();
    if (follow_up) StartForcedSync();
    return result;
  }
}

// Forced but not bypassing: the cooldown is skipped, while the stored tags are still sent and the
// back-off still holds.
void Service::StartForcedSync() {
  (void)StartWorker([this](const Context& life) {
    CatalogSyncOptions forced;
    forced.force = true;
    (void)SyncCatalogIfNeeded(&life, forced);
  });
}

// Copies state under mu_, decrypts the key and fetches without the lock, then locks again and
// checks that the connection is still the same before writing. Configuration is written first and
// state second, so a failed configuration write leaves the old tags in place.
Result<std::vector<CatalogModel>> Service::ExecuteCatalogRefresh(
    const Context& ctx, const CatalogSyncOptions& options) {
  Snapshot snap;
  PersistedState saved;
  {
    std::lock_guard lock(mu_);
    snap = SnapshotLocked();
    saved = state_;
    if (closed_ || Trim(saved.encrypted_api_key).empty() || !saved.acked) {
      return Fail(kErrNotConnected);
    }
  }
  if (!provider_) return Fail(kErrSaveConnection);
  if (saved.status == kStateRevoked || saved.status == kStateExpired ||
      saved.status == kStateRejected) {
    return Fail(kErrConnectionInvalid);
  }
  if (ctx.Done()) return Fail(Ended(ctx));
  auto key = localcrypto::Decrypt(data_dir_, saved.encrypted_api_key);
  if (!key) return Fail(kErrSaveConnection);
  std::string tag, price_tag;
  bool inline_known = false;
  // Tags are offered only if the last catalogue was applied, and by this client version; otherwise
  // a 304 would confirm something the configuration does not hold.
  if (!options.bypass_etag && saved.catalog_ok &&
      Trim(saved.catalog_client_version) == Trim(client_version_)) {
    tag = Trim(saved.catalog_etag);
    price_tag = Trim(saved.price_catalog_etag);
    inline_known = saved.catalog_inline_pricing;
  }
  // Needs mu_. Guards the catalogue writes after the fetch: a disconnect, a new credential or a
  // status change in the meantime makes the answer stale.
  auto same = [&] { return SameCredentialLocked(snap) && state_.status == saved.status; };

  auto fetched = FetchModelsConditional(ctx, *key, tag, price_tag, inline_known);
  if (!fetched) {
    if (fetched.error().Is(kErrConnectionInvalid)) {
      MarkRevoked();
      return Fail(kErrConnectionInvalid);
    }
    // A cancelled refresh says nothing about the service and is not counted as a failure.
    if (ctx.Done()) return Fail(Ended(ctx));
    std::lock_guard lock(mu_);
    if (same()) NoteCatalogFailureLocked();
    return Fail(kMsgRefreshFailed);
  }
  if (ctx.Done()) return Fail(Ended(ctx));
  const TimePoint now = clock_->Now();
  // Only times, version and tags move here. The provider configuration is not touched, and the
  // empty list returned means "unchanged", not "no models".
  if (fetched->not_modified) {
    std::lock_guard lock(mu_);
    if (!same()) return Fail(kMsgConnectionChanged);
    last_catalog_attempt_at_ = last_catalog_check_at_ = now;
    catalog_failures_ = 0;
    state_.catalog_synced_at = FormatStateTime(now);
    state_.catalog_client_version = client_version_;
    if (!fetched->catalog_etag.empty()) state_.catalog_etag = fetched->catalog_etag;
    if (!fetched->price_catalog_etag.empty() && !state_.catalog_inline_pricing) {
      state_.price_catalog_etag = fetched->price_catalog_etag;
    }
    if (pending_catalog_etag_ == state_.catalog_etag) pending_catalog_etag_.clear();
    (void)PersistStateLocked(state_);
    return std::vector<CatalogModel>{};
  }
  // All models are checked before anything is written, so one image model with an unusable or
  // unversioned capability rejects the whole catalogue and the previous one stays. Models without
  // an image capability pass.
  for (const CatalogModel& m : fetched->models) {
    const std::string raw = Trim(m.image_capabilities);
    if (raw.empty() || raw == "null") continue;
    if (m.image_capabilities_version.empty() ||
        !modelcatalog::NormalizeCatalogImageCapability(m.image_capabilities)) {
      std::lock_guard lock(mu_);
      if (same()) NoteCatalogFailureLocked();
      return Fail(kMsgCapabilitiesFailed);
    }
  }
  // Held from the check through the configuration write, so the connection cannot change between
  // them.
  std::lock_guard lock(mu_);
  if (!same()) return Fail(kMsgConnectionChanged);
  // Non-empty while the assistant default is still pending. The success path below clears the
  // flag, so later refreshes pass an empty owner.
  const std::string owner = state_.assistant_default_pending ? state_.token_id : std::string();
  auto revision = ApplyCatalogWithOptions(provider_.get(), fetched->models, snap.account_id,
                                          snap.account_id, fetched->keep_prices, owner);
  if (!revision) {
    NoteCatalogFailureLocked();
    return Fail(kErrSaveConnection);
  }
  // Rises above both the counter in memory and the saved one: with 3 in memory and 5 saved, the
  // next version is 6.
  catalog_version_ = std::max(catalog_version_, state_.catalog_version) + 1;
  state_.catalog_version = catalog_version_;
  if (*revision > 0) state_.catalog_config_revision = *revision;
  last_catalog_attempt_at_ = last_catalog_check_at_ = now;
  catalog_failures_ = 0;
  state_.catalog_ok = true;
  state_.status = kStateConnected;
  state_.last_error.clear();
  state_.assistant_default_pending = false;
  if (state_.connected_at.empty()) state_.connected_at = FormatStateTime(now);
  state_.catalog_synced_at = FormatStateTime(now);
  state_.catalog_client_version = client_version_;
  state_.catalog_inline_pricing = fetched->inline_pricing;
  state_.catalog_etag = fetched->catalog_etag;
  // The price tag must match the prices now in the configuration. Inline prices clear it and a new
  // tag replaces it. If prices were kept without a tag, the old one stays; otherwise it is cleared
  // and the next price request is unconditional.
  if (fetched->inline_pricing) {
    state_.price_catalog_etag.clear();
  } else if (!fetched->price_catalog_etag.empty()) {
    state_.price_catalog_etag = fetched->price_catalog_etag;
  } else if (!fetched->keep_prices) {
    state_.price_catalog_etag.clear();
  }
  if (pending_catalog_etag_ == state_.catalog_etag) pending_catalog_etag_.clear();
  (void)PersistStateLocked(state_);
  return std::move(fetched->models);
}

// Takes the tag seen on some other answer of the service and either counts it as a check, leaves
// it pending or starts a sync in the background.
void Service::NoteRemoteCatalogETag(std::string_view tag_text) {
  const std::string tag = Trim(tag_text);
  if (tag.empty()) return;
  {
    std::lock_guard lock(mu_);
    if (!CanSyncCatalogStateLocked()) return;
    const TimePoint now = clock_->Now();
    // An equal tag replaces a request only when prices are inline. With a separate price
    // catalogue, the list's tag cannot tell whether prices have changed.
    if (state_.status == kStateConnected && tag == Trim(state_.catalog_etag) &&
        state_.catalog_inline_pricing &&
        Trim(state_.catalog_client_version) == Trim(client_version_)) {
      last_catalog_check_at_ = now;
      catalog_failures_ = 0;
      pending_catalog_etag_.clear();
      const TimePoint synced = ParseStateTime(state_.catalog_synced_at);
      // Limits disk writes: a confirmation 45 s after the saved time changes memory alone, one at
      // 60 s or later is saved.
      if (synced == TimePoint{} || now - synced >= kConfirmRewrite) {
        state_.catalog_synced_at = FormatStateTime(now);
        (void)PersistStateLocked(state_);
      }
      return;
    }
    // Stored before the early returns, so the tag is not lost. A running refresh looks at it when
    // it ends, and during a back-off it makes a later SyncCatalogIfNeeded pass over the cooldown.
    pending_catalog_etag_ = tag;
    if (catalog_call_) return;
    const Duration backoff = CatalogFailureBackoffLocked();
    if (backoff > Duration::zero() && now - last_catalog_attempt_at_ < backoff) return;
  }
  StartForcedSync();
}

void Service::StartCatalogSyncLoop() {
  Duration interval;
  {
    std::lock_guard lock(mu_);
    if (closed_ || catalog_sync_started_ || catalog_sync_interval_ <= Duration::zero()) return;
    catalog_sync_started_ = true;
    interval = catalog_sync_interval_;
  }
  // One pass every interval, the first one interval after the start; the
  // wait starts again once a pass has finished.
  auto passes = [this, interval](const Context& life) {
    CatalogSyncOptions pass;
    // A pass is skipped if a check happened within half an interval. With ten minutes, one made 4
    // minutes before the pass is recent enough; one made 6 minutes before is not.
    pass.cooldown = interval / 2;
    while (clock_->SleepFor(life, interval) && !life.Done()) {
      (void)SyncCatalogIfNeeded(&life, pass);
    }
  };
  bool started = false;
  if (start_loop_) {
    auto work = BeginWork();
    if (!work) return;
    // Counted until the loop returns, or until the worker drops it unrun.
    auto guard = std::make_shared<std::optional<WorkGuard>>(std::move(*work));
    started = start_loop_([this, passes, guard](const Context& worker) {
      // Ends with the background worker or with Close.
      auto [either, release] = BoundRequestContext(&worker);
      passes(either);
      release();
      // Gives the work count back as soon as the loop ends, even if a copy of this closure lives
      // on.
      guard->reset();
    });
  }
  // Without an injected starter, or when it declines, the loop runs on the service's own worker.
  if (!started) started = StartWorker(passes).has_value();
  if (!started) {
    std::lock_guard lock(mu_);
    // Nothing is running, so a later call may try again.
    catalog_sync_started_ = false;
  }
}

Result<int64_t> Service::ClearManagedModels() const { return ClearZolvexModels(provider_.get()); }

}  // namespace zolvex::managed
