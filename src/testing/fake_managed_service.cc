/*
 * Answers HTTP requests of the managed service from scripts held in memory. The server hands
 * requests that reach its default handler to Answer, which picks the next scripted answer of the
 * route or builds the default one, waits if told to and turns it into a FakeResponse. mu_ guards
 * the scripts and the release flag, since handlers run beside the test's own thread.
 */
#include "testing/fake_managed_service.h"

#include <thread>

namespace zolvex::testing {

ManagedAnswer ManagedAnswer::Json(int status, std::string body) {
  ManagedAnswer a;
  a.status = status;
  a.body = std::move(body);
  a.headers.emplace_back("Content-Type", "application/json");
  return a;
}

ManagedAnswer ManagedAnswer::Bare(int status, HeaderList headers) {
  ManagedAnswer a;
  a.status = status;
  a.headers = std::move(headers);
  return a;
}

ManagedAnswer ManagedAnswer::Stalled() {
  ManagedAnswer a;
  // Once released, it goes out as a 200 with an empty body, the defaults of ManagedAnswer.
  a.stall = true;
  return a;
}

ManagedAnswer ManagedAnswer::Dropped() {
  ManagedAnswer a;
  a.drop = true;
  return a;
}

FakeManagedService::FakeManagedService() {
  server_.SetDefault([this](const FakeRequest& r) { return Answer(r); });
}

FakeManagedService::~FakeManagedService() {
  // Released first: a handler still waiting for released_ could not return while the server stops.
  ReleaseStalls();
  server_.Stop();
}

std::string FakeManagedService::Origin() const { return "http://" + server_.HostPort(); }

void FakeManagedService::Script(std::string route, std::vector<ManagedAnswer> answers) {
  std::lock_guard lock(mu_);
  // Replaces what is left of an earlier script. An empty list brings the default answer back.
  scripts_[std::move(route)] = std::move(answers);
}

std::vector<FakeRequest> FakeManagedService::Requests(std::string_view route) const {
  std::vector<FakeRequest> out;
  for (FakeRequest& r : server_.Requests()) {
    if (r.method + " " + r.path == route) out.push_back(std::move(r));
  }
  return out;
}

void FakeManagedService::ReleaseStalls() {
  std::lock_guard lock(mu_);
  // The flag stays set, so answers marked as stalled no longer wait from here on.
  released_ = true;
  cv_.notify_all();
}

// The amounts agree with each other: a quota of 6250000 at 500000 per unit is the balance of
// 12.50. The base_url is built from this fake's own origin.
std::string FakeManagedService::TokenSuccessBody(std::string_view api_key) const {
  return std::string(R"({"api_key":")") + std::string(api_key) + R"(","base_url":")" + Origin() +
         R"(/v1","market":"enterprise","group":"enterprise","key_name":"desk","token_id":17,)"
         R"("account":{"id":42,"username":"lin","display_name":"Lin","email":"lin@example.com"},)"
         R"("balance_cny":"12.50","quota":6250000,"quota_per_unit":500000})";
}

// Runs with mu_ held by Answer, so it must not lock it again. Bodies are built per request because
// some contain the origin with its port.
ManagedAnswer FakeManagedService::DefaultAnswer(const std::string& route) const {
  if (route == "POST /api/oauth/device/code") {
    return ManagedAnswer::Json(
        200, R"({"device_code":"dev-code-1","user_code":"WXYZ-1234","verification_uri":")" +
                 Origin() + R"(/desktop-auth","verification_uri_complete":")" + Origin() +
                 R"(/desktop-auth?code=WXYZ-1234","expires_in":900,"interval":5})");
  }
  if (route == "POST /api/oauth/device/token") {
    // The device flow's answer for a sign-in not yet confirmed. Polling goes on like this until a
    // test scripts a token answer.
    return ManagedAnswer::Json(400, R"({"error":"authorization_pending"})");
  }
  if (route == "POST /api/oauth/device/complete") {
    return ManagedAnswer::Json(200, R"({"success":true})");
  }
  if (route == "POST /api/oauth/device/cancel") {
    return ManagedAnswer::Json(200, R"({"success":true})");
  }
  if (route == "GET /v1/zolvex/connection") {
    return ManagedAnswer::Json(
        200, R"({"market":"enterprise","account":{"id":42,"username":"lin"},"token_id":17,)"
             R"("key_name":"desk","balance_cny":"12.50","quota_per_unit":500000})");
  }
  if (route == "DELETE /v1/zolvex/connection") return ManagedAnswer::Bare(204);
  if (route == "GET /v1/models") {
    return ManagedAnswer::Json(
        200, R"({"object":"list","data":[{"id":"zx-chat-1","model_type":"text",)"
             R"("supported_endpoint_types":["openai"]},{"id":"zx-image-1","model_type":"image",)"
             R"("supported_endpoint_types":["images"]}]})");
  }
  if (route == "GET /v1/zolvex/topup/info") {
    // The second payment method has an empty name and no min_topup, so a client reading this meets
    // incomplete entries too.
    return ManagedAnswer::Json(
        200, R"({"success":true,"data":{"enable_online_topup":true,"pay_methods":[)"
             R"({"type":"wxpay","name":"微信支付","min_topup":"10"},{"type":"alipay","name":""}],)"
             R"("min_topup":10,"max_topup":5000,"amount_options":[20,50,100],)"
             R"("topup_bonus":{"enabled":false,"tiers":[]},"enable_card_topup":true,)"
             R"("card":{"payment_currency":"USD","credit_currency":"CNY","min_amount":5,)"
             R"("max_amount":500,"usd_cny_rate":"7.10"},"balance_cny":"12.50","quota":6250000}})");
  }
  if (route == "POST /v1/zolvex/topup/checkout") {
    return ManagedAnswer::Json(
        200, R"({"success":true,"data":{"checkout_url":")" + Origin() +
                 R"(/api/preview/checkout?trade_no=T-1001","trade_no":"T-1001",)"
                 R"("payment_method":"wxpay","amount":{"currency":"CNY","value":"50.00"},)"
                 R"("credit":{"currency":"CNY","value":"50.00"}}})");
  }
  if (route == "POST /v1/zolvex/topup/reconcile") {
    return ManagedAnswer::Json(
        200, R"({"success":true,"data":{"status":"pending","credited":false,"settled":null,)"
             R"("retry_after":3,"message":"等待支付","balance_cny":"12.50","quota":6250000}})");
  }
  return ManagedAnswer::Json(404, R"({"error":"not_found"})");
}

FakeResponse FakeManagedService::Answer(const FakeRequest& request) {
  const std::string route = request.method + " " + request.path;
  ManagedAnswer answer;
  {
    // The answer is copied out under the lock, as another request or a new script may change the
    // list right after.
    std::unique_lock lock(mu_);
    auto it = scripts_.find(route);
    if (it == scripts_.end() || it->second.empty()) {
      answer = DefaultAnswer(route);
    } else {
      answer = it->second.front();
      // Given the answers A and B, the first request takes A and removes it; B is then the last
      // one and is given to all later requests.
      if (it->second.size() > 1) it->second.erase(it->second.begin());
    }
    // Waiting gives up mu_, so other routes keep answering and ReleaseStalls can get in to set the
    // flag.
    if (answer.stall) cv_.wait(lock, [&] { return released_; });
  }
  // Slept outside the lock, so a slow answer holds up no other request.
  if (answer.delay.count() > 0) std::this_thread::sleep_for(answer.delay);
  FakeResponse r;
  r.status = answer.status;
  r.headers = answer.headers;
  r.body = answer.body;
  r.drop = answer.drop;
  return r;
}

}  // namespace zolvex::testing
