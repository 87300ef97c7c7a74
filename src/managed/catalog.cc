// The managed channel's models: the model list of the account, fetched
// with its key, and the "zolvex" channel of the provider configuration
// that holds it. The configuration is written through UpdateCatalog while
// the service's lock is held (the service's lock first, then the
// configuration's).
#include <algorithm>
#include <boost/json.hpp>
#include <set>

#include "kernel/json.h"
#include "kernel/json_writer.h"
#include "kernel/text.h"
#include "managed/client.h"
#include "managed/errors.h"
#include "managed/origin.h"
#include "managed/service.h"
#include "outbound/client.h"
#include "workspace/provider_config.h"

namespace zolvex::managed {
namespace {

namespace json = boost::json;

constexpr size_t kModelListBytes = size_t{4} << 20;
// ApplyCatalog and ClearManagedModels both find the channel by this id; a changed value would
// leave the old channel behind and add a second one.
constexpr char kChannelID[] = "zolvex";

// A body without a data array fails as a whole, while an unusable entry is just skipped. Entries
// with ids "models/a" and " a " and one with only the name "b" give a and b: the prefix goes
// before the duplicate check, so the second is dropped and the first one's display name stays.
Result<std::vector<CatalogModel>> DecodeModelList(std::string_view body) {
  auto o = ParseJsonObject(body);
  if (!o) return Fail("模型列表无效");
  const json::value* data = o->if_contains("data");
  if (data == nullptr || !data->is_array()) return Fail("模型列表无效");
  std::vector<CatalogModel> out;
  std::set<std::string> seen;
  for (const json::value& m : data->get_array()) {
    if (!m.is_object()) continue;
    const json::object& mo = m.get_object();
    std::string id = Trim(StringValue(mo.if_contains("id")));
    if (id.empty()) id = Trim(StringValue(mo.if_contains("name")));
    if (id.starts_with("models/")) id = id.substr(7);
    if (id.empty() || !seen.insert(id).second) continue;
    out.push_back({id, StringValue(mo.if_contains("display_name")),
                   StringValue(mo.if_contains("model_type"))});
  }
  std::sort(out.begin(), out.end(),
            [](const CatalogModel& a, const CatalogModel& b) { return a.id < b.id; });
  return out;
}

}  // namespace

std::string CatalogModelsJson(const std::vector<CatalogModel>& models) {
  JsonWriter w;
  w.BeginObject();
  w.BeginArray("models");
  for (const CatalogModel& m : models) {
    w.BeginObject();
    w.Text("id", m.id);
    w.TextUnlessEmpty("displayName", m.display_name);
    w.TextUnlessEmpty("modelType", m.model_type);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.Done();
}

// RefreshCatalog calls this without mu_ held, as it waits on the network. A 401 or 403 becomes
// kErrConnectionInvalid, the one error that lets the caller revoke the connection.
Result<std::vector<CatalogModel>> Service::FetchModels(const Context& ctx,
                                                       std::string_view api_key) const {
  auto [call, release] = BoundRequestContext(&ctx);
  outbound::HttpRequest request;
  request.url = ProviderBaseURL(Origin()) + "/v1/models";
  request.headers.Set("Authorization", "Bearer " + std::string(api_key));
  request.headers.Set("Accept", "application/json");
  request.headers.Set("X-Zolvex-Client-Version", client_version_);
  auto answer = Exchange(*http_, call, std::move(request), kModelListBytes);
  release();
  if (!answer) {
    // The status can be known although reading the body failed; a refused key must still count as
    // refused then, not as a passing read error.
    const BodyReadFailure* read = answer.error().As<BodyReadFailure>();
    if (read != nullptr && (read->status == 401 || read->status == 403)) {
      return Fail(kErrConnectionInvalid);
    }
    return Fail(Error::Wrap("读取模型列表失败", answer.error()));
  }
  const int status = answer->head.status;
  if (status == 401 || status == 403) return Fail(kErrConnectionInvalid);
  if (status > 299) return Fail("读取模型列表失败");
  return DecodeModelList(answer->body);
}

// Runs with mu_ held by RefreshCatalog. Returns the revision of the saved configuration, or 0 when
// there is no provider, which the caller takes as no revision to record.
Result<int64_t> Service::ApplyCatalog(const std::vector<CatalogModel>& models) const {
  if (!provider_) return int64_t{0};
  json::array ids;
  std::set<std::string> keep;
  for (const CatalogModel& m : models) {
    ids.emplace_back(m.id);
    keep.insert(m.id);
  }
  workspace::SaveOutcome saved =
      provider_->UpdateCatalog("", [&](json::object& config) -> Result<std::string> {
        // Works on a copy that replaces the old array at the end. managed points into it, so
        // channels must not grow while that pointer is in use.
        json::array channels;
        if (const json::value* c = config.if_contains("channels"); c != nullptr && c->is_array()) {
          channels = c->get_array();
        }
        json::object* managed = nullptr;
        for (json::value& c : channels) {
          if (c.is_object() && StringValue(c.get_object().if_contains("id")) == kChannelID) {
            managed = &c.get_object();
            break;
          }
        }
        // A new channel goes in front and starts enabled; an existing one keeps its place, its
        // enabled flag and any other field not set below. In both, apiKey is blank and
        // credentialRef stands in for the key.
        if (managed == nullptr) {
          json::object fresh;
          fresh["id"] = kChannelID;
          fresh["models"] = ids;
          fresh["modelProfiles"] = json::array();
          fresh["apiKey"] = "";
          fresh["credentialRef"] = kManagedCredentialRef;
          fresh["enabled"] = true;
          channels.insert(channels.begin(), json::value(std::move(fresh)));
        } else {
          // Keeps the profiles of models still listed: with models a and b, profiles for b and c
          // come down to the one for b.
          json::array profiles;
          if (const json::value* p = managed->if_contains("modelProfiles");
              p != nullptr && p->is_array()) {
            for (const json::value& profile : p->get_array()) {
              if (profile.is_object() &&
                  keep.contains(StringValue(profile.get_object().if_contains("model")))) {
                profiles.push_back(profile);
              }
            }
          }
          (*managed)["models"] = ids;
          (*managed)["modelProfiles"] = std::move(profiles);
          (*managed)["apiKey"] = "";
          (*managed)["credentialRef"] = kManagedCredentialRef;
        }
        config["channels"] = std::move(channels);
        return std::string();
      });
  if (!saved.ok()) return Fail(*saved.error);
  return saved.revision;
}

Result<int64_t> Service::ClearManagedModels() const {
  if (!provider_) return int64_t{0};
  workspace::SaveOutcome saved =
      provider_->UpdateCatalog("", [](json::object& config) -> Result<std::string> {
        json::value* channels = config.if_contains("channels");
        if (channels == nullptr || !channels->is_array()) return std::string();
        // A matching channel stays in the list, emptied, with its enabled flag as it was. No
        // channel is added when none matches.
        for (json::value& c : channels->get_array()) {
          if (!c.is_object() || StringValue(c.get_object().if_contains("id")) != kChannelID) {
            continue;
          }
          json::object& o = c.get_object();
          o["models"] = json::array();
          o["modelProfiles"] = json::array();
          o["apiKey"] = "";
          o.erase("credentialRef");
        }
        return std::string();
      });
  if (!saved.ok()) return Fail(*saved.error);
  return saved.revision;
}

// Locks mu_ twice, once to check the state and take a snapshot and once to store the result, and
// fetches in between without it. The credential may change meanwhile, so SameCredentialLocked must
// agree with snap before the outcome may revoke the connection or reach the configuration.
Result<std::vector<CatalogModel>> Service::RefreshCatalog(const Context* ctx) {
  ZX_ASSIGN_OR_RETURN(WorkGuard work, BeginWork());
  Snapshot snap;
  {
    std::lock_guard lock(mu_);
    snap = SnapshotLocked();
    const std::string& st = state_.status;
    if (st == kStateRevoked || st == kStateExpired || st == kStateRejected) {
      return Fail(kErrConnectionInvalid);
    }
    if (!state_.acked) return Fail(kErrNotConnected);
    catalog_in_flight_ = true;
  }
  // Takes mu_ itself, so it may run only between the two locked stretches; the second one resets
  // the flag directly.
  auto clear_flight = [this] {
    std::lock_guard lock(mu_);
    catalog_in_flight_ = false;
  };
  auto credential = Resolve();
  if (!credential) {
    clear_flight();
    return Fail(credential.error());
  }
  auto models = FetchModels(ctx != nullptr ? *ctx : lifecycle_, credential->api_key);
  std::lock_guard lock(mu_);
  catalog_in_flight_ = false;
  if (!models) {
    // A refusal revokes the connection only if the credential is still the one in snap; a refused
    // old key says nothing about its successor and just counts as a failed attempt.
    if (models.error().Is(kErrConnectionInvalid) && SameCredentialLocked(snap)) {
      ++balance_seq_;
      state_.status = kStateRevoked;
      state_.last_error = "连接已失效，请重新连接";
      (void)PersistStateLocked(state_);
      return Fail(kErrConnectionInvalid);
    }
    last_catalog_attempt_at_ = clock_->Now();
    ++catalog_failures_;
    return Fail(models.error().Is(kErrConnectionInvalid) ? models.error()
                                                         : Error::New("读取模型列表失败，请重试"));
  }
  if (!SameCredentialLocked(snap)) return Fail("企业连接已改变，请重新读取模型");
  // A failed save returns before the version, times and catalog_ok change, so this call does not
  // mark an unsaved list as synced.
  ZX_ASSIGN_OR_RETURN(int64_t revision, ApplyCatalog(*models));
  const TimePoint now = clock_->Now();
  // Goes past both counters: 4 in memory and 6 in state_ give 7.
  catalog_version_ = std::max(catalog_version_, state_.catalog_version) + 1;
  state_.catalog_version = catalog_version_;
  if (revision > 0) state_.catalog_config_revision = revision;
  last_catalog_check_at_ = now;
  last_catalog_attempt_at_ = now;
  catalog_failures_ = 0;
  state_.catalog_ok = true;
  state_.catalog_synced_at = FormatStateTime(now);
  state_.catalog_client_version = client_version_;
  // Only the catalog-failed status is lifted by a good fetch; any other status stays, along with
  // its last_error.
  if (state_.status == kStateCatalogFailed) {
    state_.status = kStateConnected;
    state_.last_error.clear();
  }
  (void)PersistStateLocked(state_);
  return std::move(*models);
}

}  // namespace zolvex::managed
