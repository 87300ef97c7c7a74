/*
 * Registers handlers that admit the caller, call the managed account service and answer its view
 * as JSON. Each one goes through AdmitAccountCall first, which writes any refusal itself, so a
 * handler only has to return on null. Bodies are read after admission, and one that does not bind
 * never reaches the service. The handlers capture nothing: the service is taken from the request's
 * Services on each call.
 */
#include "app/handler/account_connection_routes.h"

#include <boost/json.hpp>
#include <chrono>

#include "app/handler/guards.h"
#include "app/handler/request_context.h"
#include "app/handler/route_bodies.h"
#include "app/handler/workspace_routes.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "system/http/envelope.h"
#include "tasks/managed/service.h"

namespace zolvex::handler {
namespace {

namespace bj = boost::json;

constexpr bool kZolvexLocalMode = true;
constexpr Duration kMinute = std::chrono::seconds(60);
// 65536 bytes, applied to the two top-up routes that read a body.
constexpr int64_t kZolvexBodyLimit = 64 * 1024;

// The service's views arrive as serialized text. They are parsed again so that the envelope
// carries an object and not a quoted string; text that does not parse answers 500.
void OkAccountJson(http::Request& r, http::ResponseWriter& w, const std::string& json) {
  auto parsed = ParseJson(json);
  if (!parsed) return http::FailInternal(r, w, 500, &parsed.error());
  http::Ok(r, w, std::move(*parsed));
}

// Admission: the workspace, then the caller. Returns the service, or null
// after the refusal is written.
managed::Service* AdmitAccountCall(http::Request& r, http::ResponseWriter& w, const char* limit_key,
                                   int limit) {
  auto workspace = WorkspaceForLocalRequest(r, kZolvexLocalMode);
  if (!workspace) {
    http::WriteFailure(r, w, 401, 401, "unauthorized", workspace.error().Text());
    return nullptr;
  }
  // This comes before the owner token is looked at, so a request that names a client is refused
  // even when it carries the right token. A blank header counts as absent.
  if (!Trim(r.Header("X-Zolvex-Client")).empty()) {
    http::WriteFailure(r, w, 403, 403, "forbidden", "外部客户端不能管理 Zolvex 连接");
    return nullptr;
  }
  // The owner token lives in the workspace's folder; without one only the
  // desktop page is admitted.
  const bool owner = !workspace->data_dir.empty() &&
                     OwnerTokenMatches(workspace->data_dir, Trim(r.Header("X-Zolvex-Owner")));
  // Either proof is enough; the page is only examined when the token did not match.
  if (!owner && !TrustedDesktopUI(r)) {
    http::WriteFailure(r, w, 403, 403, "forbidden", "管理 Zolvex 连接需要桌面界面或 owner 凭据");
    return nullptr;
  }
  // The limit is applied after admission, so refused callers do not use it up. With a null key no
  // limit applies and the number is ignored.
  if (limit_key != nullptr && !EnforceRateLimit(r, w, limit_key, limit, kMinute)) return nullptr;
  const Services* deps = ServicesOf(r);
  if (deps == nullptr || !deps->zolvex) {
    const Error missing = Error::New("企业连接服务尚未初始化");
    http::FailInternal(r, w, 500, &missing);
    return nullptr;
  }
  // The pointer is borrowed: the Services object keeps ownership, so it must not be deleted or
  // stored by a handler.
  return deps->zolvex.get();
}

void AnswerAccountSummary(http::Request& r, http::ResponseWriter& w,
                          const managed::SummaryOutcome& out) {
  // An error whose summary still has a state is answered as a success, because the summary can
  // show it. Only an error without a state becomes a failure.
  if (!out.ok() && out.summary.state.empty()) return http::FailService(r, w, *out.error);
  OkAccountJson(r, w, managed::SummaryJson(out.summary));
}

// A member that is present must have its type; absent or null stays.
bool BindAccountText(const bj::object& o, std::string_view key, std::string* out) {
  const bj::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  *out = std::string(v->get_string());
  return true;
}
bool BindAccountInt(const bj::object& o, std::string_view key, int64_t* out) {
  const bj::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return true;
  // A whole number that fits parses as int64, so 50 binds, while 50.0 parses as a double and "50"
  // as a string, and both are refused. 9223372036854775808 parses as uint64 and is refused too: it
  // is compared with INT64_MAX before the cast, so it cannot turn negative.
  if (v->is_int64())
    *out = v->get_int64();
  else if (v->is_uint64() && v->get_uint64() <= INT64_MAX)
    *out = static_cast<int64_t>(v->get_uint64());
  else
    return false;
  return true;
}

}  // namespace

// Every limited route passes a key of its own, so frequent syncs do not use up the allowance for a
// checkout.
void RegisterZolvexConnectionRoutes(http::Group& api) {
  api.Post("/zolvex/connection/models", [](http::Request& r, http::ResponseWriter& w) {
    managed::Service* s = AdmitAccountCall(r, w, "zolvex-models", 30);
    if (s == nullptr) return;
    auto models = s->RefreshCatalog(&r.ctx);
    if (!models) return http::Fail(r, w, 400, models.error().Text());
    OkAccountJson(r, w, managed::CatalogModelsJson(*models));
  });
  api.Post("/zolvex/connection/sync", [](http::Request& r, http::ResponseWriter& w) {
    managed::Service* s = AdmitAccountCall(r, w, "zolvex-sync", 60);
    if (s == nullptr) return;
    // A sync unless one succeeded within two minutes; a failed sync shows
    // in the summary's catalogue fields.
    managed::CatalogSyncOptions options;
    options.cooldown = std::chrono::seconds(120);
    managed::SummaryOutcome synced = s->SyncCatalogIfNeeded(&r.ctx, options);
    OkAccountJson(r, w, managed::SummaryJson(synced.summary));
  });
  api.Get("/zolvex/connection", [](http::Request& r, http::ResponseWriter& w) {
    // Only the exact value "1" asks for the balance; "true" is a plain read of the state. A plain
    // read passes a null key and so counts against no limit.
    const bool refresh = r.Query("refresh").value_or("") == "1";
    managed::Service* s = AdmitAccountCall(r, w, refresh ? "zolvex-balance" : nullptr, 30);
    if (s == nullptr) return;
    if (!refresh) return OkAccountJson(r, w, managed::SummaryJson(s->Status()));
    managed::SummaryOutcome out = s->RefreshBalance(&r.ctx);
    // Stricter than AnswerAccountSummary: a failed balance request is an error even when the
    // summary has a state.
    if (!out.ok()) return http::FailService(r, w, *out.error);
    OkAccountJson(r, w, managed::SummaryJson(out.summary));
  });
  api.Get("/zolvex/connection/topup/info", [](http::Request& r, http::ResponseWriter& w) {
    managed::Service* s = AdmitAccountCall(r, w, "zolvex-topup-info", 60);
    if (s == nullptr) return;
    auto info = s->TopUpInfo(&r.ctx);
    if (!info) return http::FailService(r, w, info.error());
    OkAccountJson(r, w, managed::TopUpInfoJson(*info));
  });
  api.Post("/zolvex/connection/topup/checkout", [](http::Request& r, http::ResponseWriter& w) {
    managed::Service* s = AdmitAccountCall(r, w, "zolvex-topup-checkout", 20);
    if (s == nullptr) return;
    auto body = ReadJsonObjectBody(r, kZolvexBodyLimit);
    managed::TopUpCheckoutInput in;
    // The body is tested first because the binds dereference it. Absent members keep the defaults
    // of TopUpCheckoutInput, so an empty object binds and is passed on to the service.
    if (!body || !BindAccountText(*body, "paymentMethod", &in.payment_method) ||
        !BindAccountInt(*body, "amount", &in.amount) ||
        !BindAccountText(*body, "amountUsd", &in.amount_usd) ||
        !BindAccountText(*body, "tradeNo", &in.trade_no)) {
      return http::Fail(r, w, 400, std::string_view("充值参数格式无效"));
    }
    auto out = s->StartTopUpCheckout(&r.ctx, in);
    if (!out) return http::FailService(r, w, out.error());
    OkAccountJson(r, w, managed::TopUpCheckoutJson(*out));
  });
  api.Post("/zolvex/connection/topup/reconcile", [](http::Request& r, http::ResponseWriter& w) {
    managed::Service* s = AdmitAccountCall(r, w, "zolvex-topup-reconcile", 60);
    if (s == nullptr) return;
    auto body = ReadJsonObjectBody(r, kZolvexBodyLimit);
    std::string trade_no;
    // A body without "tradeNo" binds as well and leaves the number empty for ReconcileTopUp to
    // deal with.
    if (!body || !BindAccountText(*body, "tradeNo", &trade_no)) {
      return http::Fail(r, w, 400, std::string_view("充值订单号格式无效"));
    }
    auto out = s->ReconcileTopUp(&r.ctx, trade_no);
    if (!out) return http::FailService(r, w, out.error());
    OkAccountJson(r, w, managed::TopUpReconcileJson(*out));
  });
  api.Post("/zolvex/connection/start", [](http::Request& r, http::ResponseWriter& w) {
    managed::Service* s = AdmitAccountCall(r, w, "zolvex-start", 10);
    if (s == nullptr) return;
    managed::SummaryOutcome out = s->Start(r.ctx);
    // A failed sign-in that left a state is still answered with 200: after a 503 to the device
    // code request the page gets the state "connection_error" and its reason.
    if (!out.ok() && out.summary.state.empty()) {
      return http::Fail(r, w, 400, out.error->Text());
    }
    OkAccountJson(r, w, managed::SummaryJson(out.summary));
  });
  api.Post("/zolvex/connection/cancel", [](http::Request& r, http::ResponseWriter& w) {
    // No limit here, so a caller who has used up the ten starts of a minute can still cancel.
    managed::Service* s = AdmitAccountCall(r, w, nullptr, 0);
    if (s == nullptr) return;
    AnswerAccountSummary(r, w, s->Cancel(r.ctx));
  });
  api.Post("/zolvex/connection/disconnect", [](http::Request& r, http::ResponseWriter& w) {
    managed::Service* s = AdmitAccountCall(r, w, nullptr, 0);
    if (s == nullptr) return;
    AnswerAccountSummary(r, w, s->Disconnect(r.ctx));
  });
  api.Post("/zolvex/connection/open-wallet", [](http::Request& r, http::ResponseWriter& w) {
    managed::Service* s = AdmitAccountCall(r, w, nullptr, 0);
    if (s == nullptr) return;
    if (auto opened = s->OpenWallet(); !opened) return http::FailService(r, w, opened.error());
    bj::object data;
    // OpenWallet yields only success or an error, so the answer is built here.
    data["opened"] = true;
    http::Ok(r, w, std::move(data));
  });
}

}  // namespace zolvex::handler
