/*
 * Finds the managed service's key and puts it into outgoing data. LookupZolvexCredential is the
 * single source: it asks the connected account first and reads the local channel list when no
 * account credential exists. The payload, model-list and relay functions build on it, and each
 * treats an empty api_key as "nothing to fill in" rather than as an error. The first two act when
 * the channel id or credential reference carries the managed marker, while the relay function
 * compares origins instead.
 */
#include "providers/generation/managed/managed_credentials.h"

#include <boost/json.hpp>

#include "base/kernel/app_error.h"
#include "base/kernel/text.h"
#include "providers/generation/managed.h"
#include "providers/providerpreset/managed_service.h"
#include "system/outbound/url.h"

namespace zolvex::generation {
namespace {

namespace json = boost::json;

// One word serves as the managed channel id, the credential reference and the id of the legacy
// local channel, so changing it affects all three matches.
constexpr char kManagedWord[] = "zolvex";

bool ManagedMarker(std::string_view channel_id, std::string_view credential_ref) {
  return Trim(channel_id) == kManagedWord || Trim(credential_ref) == kManagedWord;
}

// Every failure along the way, from a missing reader to malformed JSON, gives nullopt, so an
// unreadable configuration looks the same as one without a managed channel.
std::optional<ZolvexCredential> LegacyKey(const LocalConfigBytes& config) {
  if (!config) return std::nullopt;
  auto bytes = config();
  if (!bytes || bytes->empty()) return std::nullopt;
  boost::system::error_code ec;
  json::value doc = json::parse(*bytes, ec);
  if (ec || !doc.is_object()) return std::nullopt;
  const json::value* channels = doc.get_object().if_contains("channels");
  if (channels == nullptr || !channels->is_array()) return std::nullopt;
  for (const json::value& entry : channels->get_array()) {
    const json::object* channel = entry.if_object();
    if (channel == nullptr) continue;
    const json::value* id = channel->if_contains("id");
    const json::value* key = channel->if_contains("apiKey");
    // The id must match exactly here, without the trimming that ManagedMarker applies. An entry
    // with a wrong id or a blank key is skipped, so a later entry can still match.
    if (id == nullptr || !id->is_string() || id->get_string() != kManagedWord) continue;
    if (key == nullptr || !key->is_string() || Trim(key->get_string()).empty()) continue;
    std::string base = Trim(StringAnyValue(channel->if_contains("baseUrl")));
    if (base.empty()) base = providerpreset::kManagedOrigin;
    ZolvexCredential found;
    // The key is trimmed for the blank test but returned as stored, whereas the base address is
    // returned trimmed.
    found.api_key = std::string(key->get_string());
    found.base_url = base;
    return found;
  }
  return std::nullopt;
}

}  // namespace

// Lets ids be compared as text whatever their JSON type: a channelId of 7 becomes "7" and simply
// fails to match the managed word.
std::string StringAnyValue(const json::value* value) {
  if (value == nullptr || value->is_null()) return {};
  if (value->is_string()) return std::string(value->get_string());
  return json::serialize(*value);
}

zolvex::Result<ZolvexCredential> LookupZolvexCredential(const ManagedAccount* account,
                                                        const LocalConfigBytes& config) {
  // Once the account reports a credential, its result is final. A failed resolve is returned and
  // does not fall back to the legacy key.
  if (account != nullptr && account->HasManagedCredential()) {
    auto resolved = account->Resolve();
    if (!resolved) {
      // An error that already is an AppError keeps its own status and reason, which
      // ResolveManagedZolvexSecrets relies on to recognise "local_credential_failed".
      if (FindAppError(resolved.error()) != nullptr) return Fail(resolved.error());
      AppError e = WrapAppError(400, resolved.error().Text(), resolved.error());
      e.code = 400;
      e.reason = "invalid_argument";
      return Fail(e);
    }
    return ZolvexCredential{.api_key = resolved->api_key,
                            .base_url = resolved->base_url,
                            .account_id = resolved->account_id,
                            .token_id = resolved->token_id};
  }
  if (auto legacy = LegacyKey(config)) return *legacy;
  return ZolvexCredential{};
}

bool HasLegacyZolvexKey(std::string_view channel_id, std::string_view,
                        const ManagedAccount* account, const LocalConfigBytes& config) {
  if (Trim(channel_id) != kManagedWord) return false;
  // The lookup covers the connected account too, so a key from there also gives true; a lookup
  // error counts as no key.
  auto found = LookupZolvexCredential(account, config);
  return found && !found->api_key.empty();
}

Status ResolveManagedZolvexSecrets(json::object* payload, const ManagedAccount* account,
                                   const LocalConfigBytes& config) {
  if (payload == nullptr) return Ok();
  json::value* cfg = payload->if_contains("config");
  if (cfg == nullptr || !cfg->is_object()) return Ok();
  const json::object& old = cfg->get_object();
  std::string channel_id = Trim(StringAnyValue(old.if_contains("channelId")));
  std::string credential_ref = Trim(StringAnyValue(old.if_contains("credentialRef")));
  // Payloads without the marker leave before the lookup, so an account that fails to resolve
  // cannot block tasks of other channels.
  if (!ManagedMarker(channel_id, credential_ref)) return Ok();
  auto found = LookupZolvexCredential(account, config);
  if (!found) {
    const AppError* app = FindAppError(found.error());
    if (app != nullptr && app->reason == "local_credential_failed") {
      AppError copy = *app;
      // The prefix tells the user that no generation has been submitted yet. The rest of the
      // AppError is copied unchanged.
      copy.message = "尚未提交生成。" + app->message;
      return Fail(copy);
    }
    return Fail(found.error());
  }
  if (found->api_key.empty()) return Ok();
  // The new config is built apart because old refers into the payload. It is moved in as the last
  // step, so the early returns leave the payload as it was.
  json::object fresh;
  for (const auto& member : old) {
    if (member.key() == "apiKey" || member.key() == "credentialRef") continue;
    // The managed channel id is dropped, but another id stays: with credentialRef "zolvex" and
    // channelId "c7", the result still holds "c7".
    if (member.key() == "channelId" && channel_id == kManagedWord) continue;
    fresh[member.key()] = member.value();
  }
  fresh["apiKey"] = found->api_key;
  fresh["baseUrl"] = found->base_url;
  fresh["credentialRef"] = kManagedWord;
  if (!found->account_id.empty()) fresh["managedAccountId"] = found->account_id;
  if (!found->token_id.empty()) fresh["managedTokenId"] = found->token_id;
  (*payload)["config"] = std::move(fresh);
  return Ok();
}

Status ResolveChannelModelsRequest(ChannelModelsRequest* request, const ManagedAccount* account,
                                   const LocalConfigBytes& config) {
  if (request == nullptr || !ManagedMarker(request->channel_id, request->credential_ref)) {
    return Ok();
  }
  ZX_ASSIGN_OR_RETURN(ZolvexCredential found, LookupZolvexCredential(account, config));
  if (found.api_key.empty()) return Ok();
  request->api_key = found.api_key;
  request->base_url = found.base_url;
  request->credential_ref = kManagedWord;
  return Ok();
}

zolvex::Result<std::string> ResolveCustomRelayKey(std::string_view target, std::string_view api_key,
                                                  const ManagedAccount* account,
                                                  const LocalConfigBytes& config) {
  if (!Trim(api_key).empty()) return std::string(api_key);
  // Comparing the account's origin first avoids resolving the credential for an unrelated target,
  // whose request then cannot fail on an account error.
  if (account != nullptr && account->HasManagedCredential() &&
      !SameCredentialOrigin(account->Origin(), target)) {
    return std::string(api_key);
  }
  ZX_ASSIGN_OR_RETURN(ZolvexCredential found, LookupZolvexCredential(account, config));
  // The origin is checked again against the credential's own base address, which also covers a
  // legacy key found without an account.
  if (!found.api_key.empty() && SameCredentialOrigin(found.base_url, target)) return found.api_key;
  return std::string(api_key);
}

bool SameCredentialOrigin(std::string_view a, std::string_view b) {
  auto pa = outbound::ParseURL(Trim(a));
  auto pb = outbound::ParseURL(Trim(b));
  if (!pa || !pb || pa->has_userinfo || pb->has_userinfo || pa->host.empty() || pb->host.empty()) {
    return false;
  }
  // Testing one scheme is enough, since the next line requires both to be equal.
  if (pa->scheme != "https" && pa->scheme != "http") return false;
  if (pa->scheme != pb->scheme) return false;
  return ToLowerAscii(pa->HostPort()) == ToLowerAscii(pb->HostPort());
}

}  // namespace zolvex::generation
