// The market sign-in by device code: one private file per user,
// "authorization.json", holds either the waiting device code or the
// granted access token (sealed with the workspace key), each with the
// market address it belongs to and its expiry.
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>

#include "agents/skillhub/client.h"
#include "agents/skillhub/paths.h"
#include "agents/skills/market_files.h"
#include "agents/skills/service.h"
#include "agents/skills/service_shared.h"
#include "base/kernel/json.h"
#include "base/kernel/time_text.h"
#include "base/localcrypto/local_crypto.h"

namespace zolvex::skills {

namespace bj = boost::json;

namespace {

constexpr char kAuthorizationFile[] = "authorization.json";
constexpr char kClientName[] = "Zolvex 创作助手";

// A file written here carries one of the two secrets: a waiting sign-in has device_code and an
// empty access_token, a finished one the reverse. expires_at belongs to whichever is present.
struct MarketAuth {
  std::string endpoint;
  std::string device_code;
  std::string access_token;  // as stored: sealed, or plain in older files
  TimePoint expires_at{};
};

bj::value AuthJson(const MarketAuth& a) {
  bj::object o;
  o["endpoint"] = a.endpoint;
  if (!a.device_code.empty()) o["deviceCode"] = a.device_code;
  if (!a.access_token.empty()) o["accessToken"] = a.access_token;
  o["expiresAt"] = FormatRfc3339(a.expires_at);
  return o;
}

// A missing member and one of another type both come back as empty text, so callers test for
// emptiness alone.
std::string TextMember(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Gives 0 for a missing member, a fraction, a text or a number above INT64_MAX, so 3600.0 reads as
// 0 while 3600 reads as 3600.
int64_t IntMember(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64() && v->as_uint64() <= uint64_t(INT64_MAX)) return int64_t(v->as_uint64());
  return 0;
}

// Checks the shape only. Whether the address matches and the time has not passed is left to the
// callers, which know the client and the clock.
Result<MarketAuth> ReadAuth(const std::filesystem::path& path) {
  ZX_ASSIGN_OR_RETURN(bj::value v, ReadMarketJSON(path));
  const bj::object* o = v.if_object();
  if (o == nullptr) return Fail(Error::New("authorization file is not an object"));
  MarketAuth a;
  a.endpoint = TextMember(*o, "endpoint");
  a.device_code = TextMember(*o, "deviceCode");
  a.access_token = TextMember(*o, "accessToken");
  ZX_ASSIGN_OR_RETURN(a.expires_at, ParseRfc3339(TextMember(*o, "expiresAt")));
  return a;
}

// The market's public page of skills: the base address's scheme and host
// with the path "/skills".
std::string WebsiteURL(const skillhub::Client& client) {
  std::string base = client.BaseURL();
  size_t scheme = base.find("://");
  size_t path = base.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (path != std::string::npos) base.resize(path);
  return base + "/skills";
}

Error SignInRequired() {
  return skillhub::MarketError{401, "publishing_authorization_required", "请先连接技能投稿账号", ""}
      .ToError();
}

}  // namespace

const Clock& Service::MarketClock() const {
  std::lock_guard guard(shared_->mu);
  return shared_->market.clock != nullptr ? *shared_->market.clock : RealClock();
}

// The folder is named by a digest of the user id, so characters of the id such as a slash never
// shape the path.
std::filesystem::path Service::MarketUserDir(std::string_view user_id) const {
  return data_dir_ / "skill-market" / skillhub::Digest(user_id);
}

// Takes no user lock itself, since both callers in this file already hold it and std::mutex cannot
// be locked twice by one thread. An unreadable file, no token, another market address, a passed
// expiry and a failed decryption all give the same sign-in refusal.
Result<std::string> Service::MarketToken(std::string_view user_id,
                                         const skillhub::Client& client) const {
  auto auth = ReadAuth(MarketUserDir(user_id) / kAuthorizationFile);
  if (!auth || auth->access_token.empty() || auth->endpoint != client.BaseURL() ||
      MarketClock().Now() > auth->expires_at) {
    return Fail(SignInRequired());
  }
  if (!auth->access_token.starts_with(localcrypto::kSealedPrefix)) return auth->access_token;
  auto token = localcrypto::Decrypt(data_dir_, auth->access_token);
  if (!token || token->empty()) return Fail(SignInRequired());
  return std::move(*token);
}

Result<MarketAuthStatus> Service::MarketAuthorization(const Context& ctx, std::string_view user_id,
                                                      bool start) {
  // Held to the end, across the requests too, so that reading the file, asking the market and
  // rewriting the file are one step for this user.
  std::unique_lock<std::mutex> held = LockMarket(user_id);
  ZX_ASSIGN_OR_RETURN(skillhub::Client client, MarketClient());
  const std::filesystem::path file = MarketUserDir(user_id) / kAuthorizationFile;
  const Clock& clock = MarketClock();
  MarketAuthStatus out;
  out.website_url = WebsiteURL(client);

  if (start) {
    bj::value body = bj::object{{"clientName", kClientName}};
    bj::value data;
    ZX_RETURN_IF_ERROR(client.JSON(ctx, "POST", "authorizations", "", "", &body, &data));
    const bj::object* o = data.if_object();
    if (o == nullptr) {
      return Fail(
          skillhub::MarketError{502, "invalid_response", skillhub::kMarketUnavailableMessage, ""}
              .ToError());
    }
    MarketAuth auth;
    auth.endpoint = client.BaseURL();
    auth.device_code = TextMember(*o, "deviceCode");
    const int64_t expires_in = IntMember(*o, "expiresIn");
    auth.expires_at = SecondsAfter(clock.Now(), expires_in);
    // This replaces the whole file, so a token granted earlier is gone once a new sign-in starts.
    // The codes are returned only after the device code is stored, as the later poll reads it from
    // there.
    ZX_RETURN_IF_ERROR(WriteMarketJSON(file, AuthJson(auth)));
    out.started = true;
    out.user_code = TextMember(*o, "userCode");
    out.verification_url = TextMember(*o, "verificationUrl");
    out.expires_in = expires_in;
    out.interval = IntMember(*o, "interval");
    return out;
  }

  // A poll goes from the cheapest answer on: a usable token means connected with no request, and
  // no usable device code means neither connected nor pending. Only then is the market asked.
  if (MarketToken(user_id, client)) {
    out.connected = true;
    return out;
  }
  auto auth = ReadAuth(file);
  if (!auth || auth->device_code.empty() || auth->endpoint != client.BaseURL() ||
      auth->expires_at < clock.Now()) {
    return out;
  }
  bj::value body = bj::object{{"deviceCode", auth->device_code}};
  bj::value data;
  if (Status asked = client.JSON(ctx, "POST", "authorizations/token", "", "", &body, &data);
      !asked) {
    const skillhub::MarketError* m = skillhub::FindMarketError(asked.error());
    // These two reasons mean that the user has not finished yet, so they become a normal answer
    // and the device code stays on file for the next poll.
    if (m != nullptr && (m->reason == "authorization_pending" || m->reason == "slow_down")) {
      out.pending = true;
      out.reason = m->reason;
      return out;
    }
    return Fail(asked.error());
  }
  const bj::object* o = data.if_object();
  const std::string token = o != nullptr ? TextMember(*o, "accessToken") : std::string();
  const int64_t expires_in = o != nullptr ? IntMember(*o, "expiresIn") : 0;
  if (token.empty() || expires_in <= 0) {
    return Fail(MarketAppError(400, "invalid_argument", "投稿授权未完成"));
  }
  MarketAuth granted;
  granted.endpoint = client.BaseURL();
  ZX_ASSIGN_OR_RETURN(granted.access_token, localcrypto::Encrypt(data_dir_, token));
  granted.expires_at = SecondsAfter(clock.Now(), expires_in);
  // AuthJson leaves the empty device code out, so this write also drops the spent code.
  ZX_RETURN_IF_ERROR(WriteMarketJSON(file, AuthJson(granted)));
  out.connected = true;
  return out;
}

Status Service::MarketDisconnect(const Context& ctx, std::string_view user_id) {
  std::unique_lock<std::mutex> held = LockMarket(user_id);
  ZX_ASSIGN_OR_RETURN(skillhub::Client client, MarketClient());
  // Without a usable token there is nothing to revoke and the file is simply removed. If the
  // revocation fails, the file stays, so the disconnect can be tried again with the same token.
  if (auto token = MarketToken(user_id, client)) {
    bj::value body = bj::object{};
    ZX_RETURN_IF_ERROR(
        client.JSON(ctx, "POST", "authorizations/revoke", *token, "", &body, nullptr));
  }
  const std::filesystem::path file = MarketUserDir(user_id) / kAuthorizationFile;
  // A file that is already gone counts as success, which makes a repeated disconnect harmless.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
    return Fail(Error::FromErrno(errno, "remove " + file.string()));
  }
  return {};
}

bj::value ToJson(const MarketAuthStatus& s) {
  bj::object o;
  // The two forms do not mix: a started sign-in has no "connected" member, and a poll carries no
  // codes.
  if (s.started) {
    o["userCode"] = s.user_code;
    o["verificationUrl"] = s.verification_url;
    o["expiresIn"] = s.expires_in;
    o["interval"] = s.interval;
  } else {
    o["connected"] = s.connected;
    if (s.pending) {
      o["pending"] = true;
      o["reason"] = s.reason;
    }
  }
  o["websiteUrl"] = s.website_url;
  return o;
}

}  // namespace zolvex::skills
