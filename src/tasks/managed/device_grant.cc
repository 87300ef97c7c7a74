// The requests of the device sign-in and of the account connection
// endpoint, and what every answer means. They never touch the saved state.
#include <boost/json.hpp>

#include "base/kernel/json.h"
#include "base/kernel/json_writer.h"
#include "base/kernel/text.h"
#include "system/outbound/client.h"
#include "tasks/managed/client.h"
#include "tasks/managed/errors.h"
#include "tasks/managed/json_fields.h"
#include "tasks/managed/origin.h"
#include "tasks/managed/service.h"

namespace zolvex::managed {
namespace {

// The answer to a revocation is judged by its status, so at most 65536 bytes of its body are taken
// instead of the default 1 MiB. A longer body is cut, which does not count as a failure.
constexpr size_t kRevokeDrainBytes = 64 * 1024;

std::string DeviceCodeBody(std::string_view device_code) {
  JsonWriter w;
  w.BeginObject();
  w.Text("client_id", kClientID);
  w.Text("device_code", device_code);
  w.EndObject();
  return w.Done();
}

// Checks form only, and the first field that does not decode fails the whole answer.
// RequestDeviceCode decides afterwards which texts must be filled and which values get a default.
Result<DeviceCodeResponse> DecodeDeviceCode(std::string_view body) {
  ZX_ASSIGN_OR_RETURN(json::object o, ParseJsonObject(body));
  DeviceCodeResponse r;
  ZX_RETURN_IF_ERROR(fields::Text(o, "device_code", &r.device_code));
  ZX_RETURN_IF_ERROR(fields::Text(o, "user_code", &r.user_code));
  ZX_RETURN_IF_ERROR(fields::Text(o, "verification_uri", &r.verification_uri));
  ZX_RETURN_IF_ERROR(fields::Text(o, "verification_uri_complete", &r.verification_uri_complete));
  ZX_RETURN_IF_ERROR(fields::Int(o, "expires_in", &r.expires_in));
  ZX_RETURN_IF_ERROR(fields::Int(o, "interval", &r.interval));
  return r;
}

// The values are taken as they come. PollToken returns them in this state, so ValidateTokenSuccess
// has to run before the key or the identities are relied on.
Result<TokenSuccess> DecodeTokenSuccess(std::string_view body) {
  ZX_ASSIGN_OR_RETURN(json::object o, ParseJsonObject(body));
  TokenSuccess t;
  ZX_RETURN_IF_ERROR(fields::Text(o, "api_key", &t.api_key));
  ZX_RETURN_IF_ERROR(fields::Text(o, "base_url", &t.base_url));
  ZX_RETURN_IF_ERROR(fields::Text(o, "market", &t.market));
  ZX_RETURN_IF_ERROR(fields::Text(o, "group", &t.group));
  ZX_RETURN_IF_ERROR(fields::Text(o, "key_name", &t.key_name));
  ZX_RETURN_IF_ERROR(fields::WireID(o, "token_id", &t.token_id));
  ZX_RETURN_IF_ERROR(fields::AccountMember(o, "account", &t.account));
  ZX_RETURN_IF_ERROR(fields::Text(o, "balance_cny", &t.balance_cny));
  ZX_RETURN_IF_ERROR(fields::OptionalInt(o, "quota", &t.quota));
  ZX_RETURN_IF_ERROR(fields::Int(o, "quota_per_unit", &t.quota_per_unit));
  return t;
}

// An empty catalog_etag is acceptable here, since RemoteConnectionOf can fill it from a response
// header.
Result<ConnectionView> DecodeConnectionView(std::string_view body) {
  ZX_ASSIGN_OR_RETURN(json::object o, ParseJsonObject(body));
  ConnectionView v;
  ZX_RETURN_IF_ERROR(fields::Text(o, "market", &v.market));
  ZX_RETURN_IF_ERROR(fields::AccountMember(o, "account", &v.account));
  ZX_RETURN_IF_ERROR(fields::WireID(o, "token_id", &v.token_id));
  ZX_RETURN_IF_ERROR(fields::Text(o, "key_name", &v.key_name));
  ZX_RETURN_IF_ERROR(fields::Text(o, "balance_cny", &v.balance_cny));
  ZX_RETURN_IF_ERROR(fields::OptionalInt(o, "quota", &v.quota));
  ZX_RETURN_IF_ERROR(fields::Int(o, "quota_per_unit", &v.quota_per_unit));
  ZX_RETURN_IF_ERROR(fields::Text(o, "catalog_etag", &v.catalog_etag));
  return v;
}

bool IsDenied(std::string_view code) {
  return code == "denied" || code == "rejected" || code == "access_denied";
}
// invalid_request is grouped with expiry, so an acknowledgement refused with that code is
// permanent in the sense of IsPermanentAck.
bool IsExpired(std::string_view code) {
  return code == "expired" || code == "expired_token" || code == "invalid_request";
}

// Returns an empty string when the member is absent, is not text or is empty, so callers have one
// case to test.
std::string NonEmptyString(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

}  // namespace

// Looks for the code in order of preference: error.code, error.error, "error" as plain text, then
// error_code at the top. So {"error":{"code":"denied"}} gives "denied", and
// {"error":{},"error_code":"expired"} gives "expired". A body that is not a JSON object gives an
// empty string.
std::string ParseOAuthError(std::string_view body) {
  auto parsed = ParseJson(body);
  if (!parsed || !parsed->is_object()) return {};
  const json::object& o = parsed->get_object();
  if (const json::value* err = o.if_contains("error"); err != nullptr) {
    if (err->is_object()) {
      std::string code = NonEmptyString(err->get_object(), "code");
      if (code.empty()) code = NonEmptyString(err->get_object(), "error");
      if (!code.empty()) return code;
    } else if (err->is_string() && !err->get_string().empty()) {
      return std::string(err->get_string());
    }
  }
  return NonEmptyString(o, "error_code");
}

// kErrAcknowledgeFailed is the outcome left out: it stands for answers that settle nothing, such
// as a 503.
bool IsPermanentAck(const Error& error) {
  return error.Is(kErrAuthorizationExpired) || error.Is(kErrAuthorizationDenied);
}

Result<TokenIdentity> ValidateTokenSuccess(std::string_view origin, const TokenSuccess& t) {
  ZX_RETURN_IF_ERROR(ValidateReturnedBaseURL(origin, t.base_url));
  if (t.market != "enterprise") return Fail("企业授权市场无效");
  if (t.group != "enterprise") return Fail("企业授权分组无效");
  if (Trim(t.api_key).empty()) return Fail("企业授权密钥无效");
  TokenIdentity id;
  // An answer without an account is passed on as an empty id, so it goes through the same check
  // and message as a malformed one.
  ZX_ASSIGN_OR_RETURN(id.account_id,
                      PositiveIdentity(t.account ? t.account->id : std::string(), "企业账号无效"));
  ZX_ASSIGN_OR_RETURN(id.token_id, PositiveIdentity(t.token_id, "企业授权凭证无效"));
  return id;
}

// Any answer that was read in full or cut at the limit is a success here, whatever its HTTP
// status, so callers must look at `status`. It is written only in that case and keeps its old
// value on failure.
Result<std::string> Service::PostJSON(std::string_view path, const std::string& body,
                                      int* status) const {
  outbound::HttpRequest request;
  request.method = "POST";
  request.url = Origin() + std::string(path);
  request.headers.Set("Content-Type", "application/json");
  request.headers.Set("Accept", "application/json");
  request.body = body;
  ZX_ASSIGN_OR_RETURN(Exchanged answer, Exchange(*http_, lifecycle_, std::move(request)));
  *status = answer.head.status;
  return std::move(answer.body);
}

Result<DeviceCodeResponse> Service::RequestDeviceCode() const {
  JsonWriter w;
  w.BeginObject();
  w.Text("client_id", kClientID);
  w.Text("scope", "inference");
  w.Text("client_version", client_version_);
  w.Text("hostname", hostname_);
  w.EndObject();
  int status = 0;
  auto body = PostJSON("/api/oauth/device/code", w.Done(), &status);
  if (!body) return Fail("无法连接 Zolvex 服务，请检查网络后重试");
  // The status tests run from the special case to the general one; 429 and the 5xx range would
  // otherwise fall under the last test. That one also refuses 3xx answers, since redirects are not
  // followed.
  if (status == 429) return Fail("连接尝试过于频繁，请稍后重试");
  if (status >= 500) return Fail("Zolvex 连接服务暂时不可用，请稍后重试");
  if (status >= 300) return Fail("Zolvex 服务未接受连接，请更新应用后重试");
  auto decoded = DecodeDeviceCode(*body);
  if (!decoded || Trim(decoded->device_code).empty() || Trim(decoded->user_code).empty()) {
    return Fail("企业授权响应无效");
  }
  const std::string origin = Origin();
  // Missing or senseless times get usable values: expires_in 0 becomes 900 seconds and interval -1
  // becomes 5, so a poller never runs without a pause.
  if (decoded->expires_in < 1) decoded->expires_in = 900;
  if (decoded->interval < 1) decoded->interval = 5;
  // The default is filled in before the validation, so it passes through the same check as an
  // address sent by the service.
  if (decoded->verification_uri.empty()) decoded->verification_uri = origin + "/desktop-auth";
  ZX_ASSIGN_OR_RETURN(decoded->verification_uri,
                      ValidateVerificationURL(origin, decoded->verification_uri));
  // The complete address is optional and may stay empty, but one that is present and does not
  // validate fails the whole request.
  if (!decoded->verification_uri_complete.empty()) {
    ZX_ASSIGN_OR_RETURN(decoded->verification_uri_complete,
                        ValidateVerificationURL(origin, decoded->verification_uri_complete));
  }
  return decoded;
}

// Has three outcomes: a failure when no usable answer came, a code for every status other than
// 200, and the decoded grant for 200. A refusal is therefore a successful call, and the caller has
// to look at `code`.
Result<TokenPoll> Service::PollToken(std::string_view device_code) const {
  int status = 0;
  auto body = PostJSON("/api/oauth/device/token", DeviceCodeBody(device_code), &status);
  if (!body) return Fail("查询授权状态失败");
  TokenPoll poll;
  if (status != 200) {
    poll.code = ParseOAuthError(*body);
    // Keeps the code filled for every answer other than 200, even when the body is not readable
    // JSON.
    if (poll.code.empty()) poll.code = "invalid_request";
    return poll;
  }
  auto success = DecodeTokenSuccess(*body);
  if (!success) return Fail("企业授权响应无效");
  poll.success = std::move(*success);
  return poll;
}

zolvex::Status Service::Acknowledge(std::string_view device_code) const {
  int status = 0;
  auto body = PostJSON("/api/oauth/device/complete", DeviceCodeBody(device_code), &status);
  if (!body) return Fail(kErrAcknowledgeFailed);
  if (status == 200) {
    // A 200 counts only with "success": true in its body. Otherwise the checks below still apply,
    // so a 200 carrying the error "denied" ends as a denial.
    auto parsed = ParseJsonObject(*body);
    bool success = false;
    if (parsed && fields::Bool(*parsed, "success", &success) && success) return Ok();
  }
  // Must come before the code is read: a busy or failing service says nothing lasting about the
  // grant, so a 503 stays temporary even if its body says "denied".
  if (status == 429 || status >= 500) return Fail(kErrAcknowledgeFailed);
  std::string code = ParseOAuthError(*body);
  if (IsDenied(code)) return Fail(kErrAuthorizationDenied);
  if (IsExpired(code)) return Fail(kErrAuthorizationExpired);
  // Other 4xx answers are final as well: a 404 without a known code is reported as expired. What
  // remains after this, such as a 302 or an unconfirmed 200, is left as a temporary failure.
  if (status >= 400) return Fail(kErrAuthorizationExpired);
  return Fail(kErrAcknowledgeFailed);
}

zolvex::Status Service::CancelRemote(std::string_view device_code) const {
  // Without a device code there is nothing to cancel, so the call succeeds and sends no request.
  if (Trim(device_code).empty()) return Ok();
  int status = 0;
  auto body = PostJSON("/api/oauth/device/cancel", DeviceCodeBody(device_code), &status);
  // The status is not examined: once a head has arrived the cancellation counts as delivered, even
  // with a 404 or a broken body. Only a failure before the head is reported.
  if (!body && body.error().As<BodyReadFailure>() == nullptr) return Fail(body.error());
  return Ok();
}

Result<RemoteConnection> Service::RemoteConnectionOf(std::string_view api_key) const {
  outbound::HttpRequest request;
  request.url = ProviderBaseURL(Origin()) + "/v1/zolvex/connection";
  request.headers.Set("Authorization", "Bearer " + std::string(api_key));
  request.headers.Set("Accept", "application/json");
  RemoteConnection out;
  std::string body;
  std::string header_etag;
  auto answer = Exchange(*http_, lifecycle_, std::move(request));
  if (!answer) {
    // A body that failed to read counts as read: the status decides.
    const BodyReadFailure* read = answer.error().As<BodyReadFailure>();
    if (read == nullptr) return Fail(answer.error());
    out.status = read->status;
  } else {
    out.status = answer->head.status;
    body = std::move(answer->body);
    header_etag = answer->head.headers.Get("X-Zolvex-Catalog-ETag");
  }
  // A refusal is returned as a success with an empty view, so callers must check `status` before
  // they use `view`.
  if (out.status >= 300) return out;
  auto view = DecodeConnectionView(body);
  if (!view) {
    // The error carries the status, which sets an unreadable answer apart from a service that was
    // not reached. A body that broke off after a 200 also ends here, because `body` is still
    // empty.
    return Fail(Error::WithDetail(RemoteConnection{out.status, {}}, "企业连接信息无效"));
  }
  out.view = std::move(*view);
  // The tag in the body wins; the header is used only when the body has none.
  out.view.catalog_etag = FirstNonEmpty({out.view.catalog_etag, header_etag});
  return out;
}

zolvex::Status Service::RevokeRemote(std::string_view api_key) const {
  outbound::HttpRequest request;
  request.method = "DELETE";
  request.url = ProviderBaseURL(Origin()) + "/v1/zolvex/connection";
  request.headers.Set("Authorization", "Bearer " + std::string(api_key));
  int status = 0;
  auto answer = Exchange(*http_, lifecycle_, std::move(request), kRevokeDrainBytes);
  if (!answer) {
    const BodyReadFailure* read = answer.error().As<BodyReadFailure>();
    if (read == nullptr) return Fail(answer.error());
    status = read->status;
  } else {
    status = answer->head.status;
  }
  // A 401 means the key is no longer accepted, so the goal of the revocation is already met. Other
  // statuses, a 404 or 500 for example, are failures.
  if (status == 200 || status == 204 || status == 401) return Ok();
  return Fail("断开企业连接失败");
}

}  // namespace zolvex::managed
