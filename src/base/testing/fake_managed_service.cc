/*
 * Runs two HTTP servers for tests, one answering like a cloud API and one like object storage.
 * Each constructor installs its Answer method as the server's default handler; Answer picks a
 * response under mu_, then waits out any delay with the lock released, so slow requests can
 * overlap. Scripts, counters and stored bodies share that mutex with the handlers. A stall parks
 * the handler on cv_ until released_ is set, which the destructors do before stopping the server.
 * Once set, released_ stays set, so later stalls pass straight through.
 */
#include "base/testing/fake_managed_service.h"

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

// Only the flag is set, so once released the request is answered with the default status 200 and
// an empty body.
ManagedAnswer ManagedAnswer::Stalled() {
  ManagedAnswer a;
  a.stall = true;
  return a;
}

ManagedAnswer ManagedAnswer::Dropped() {
  ManagedAnswer a;
  a.drop = true;
  return a;
}

ManagedAnswer ManagedAnswer::Redirect(int status, std::string location) {
  ManagedAnswer a;
  a.status = status;
  a.headers.emplace_back("Location", std::move(location));
  return a;
}

FakeManagedService::FakeManagedService() {
  // The handler captures this, so the object has to stay at one address while the server runs; the
  // deleted copy operations keep it there.
  server_.SetDefault([this](const FakeRequest& r) { return Answer(r); });
}

FakeManagedService::~FakeManagedService() {
  // A handler parked in Answer waits on released_ alone and knows nothing of the server stopping,
  // so the release has to come before Stop.
  ReleaseStalls();
  server_.Stop();
}

std::string FakeManagedService::Origin() const { return "http://" + server_.HostPort(); }

// Replaces whatever was left of an earlier script for the route. An empty list brings the default
// answer back, because Answer treats it like a missing script.
void FakeManagedService::Script(std::string route, std::vector<ManagedAnswer> answers) {
  std::lock_guard lock(mu_);
  scripts_[std::move(route)] = std::move(answers);
}

std::vector<FakeRequest> FakeManagedService::Requests(std::string_view route) const {
  std::vector<FakeRequest> out;
  for (FakeRequest& r : server_.Requests()) {
    // Builds the same "METHOD path" key as Answer, so a route string that works in Script finds
    // its requests here too.
    if (r.method + " " + r.path == route) out.push_back(std::move(r));
  }
  return out;
}

void FakeManagedService::ReleaseStalls() {
  std::lock_guard lock(mu_);
  released_ = true;
  cv_.notify_all();
}

// The key is pasted into the JSON unescaped, so it must not contain quotes or backslashes. The
// figures agree with each other: quota 6250000 / quota_per_unit 500000 = 12.5, the balance shown.
// Account 42 and token 17 are the ones the default connection view reports, so a test that changes
// one should change the other.
std::string FakeManagedService::TokenSuccessBody(std::string_view api_key) const {
  return std::string(R"({"api_key":")") + std::string(api_key) + R"(","base_url":")" + Origin() +
         R"(/v1","market":"enterprise","group":"enterprise","key_name":"desk","token_id":17,)"
         R"("account":{"id":42,"username":"lin","display_name":"Lin","email":"lin@example.com"},)"
         R"("balance_cny":"12.50","quota":6250000,"quota_per_unit":500000})";
}

// Called by Answer with mu_ held, so it must not lock mu_ itself: std::mutex is not recursive.
// Routes are compared as whole strings, and the bodies are fixed whatever the request contained.
// Origin is put in on each call, so the addresses carry the port of this instance.
ManagedAnswer FakeManagedService::DefaultAnswer(const std::string& route) const {
  if (route == "POST /api/oauth/device/code") {
    return ManagedAnswer::Json(
        200, R"({"device_code":"dev-code-1","user_code":"WXYZ-1234","verification_uri":")" +
                 Origin() + R"(/desktop-auth","verification_uri_complete":")" + Origin() +
                 R"(/desktop-auth?code=WXYZ-1234","expires_in":900,"interval":5})");
  }
  if (route == "POST /api/oauth/device/token") {
    // Polling goes on as pending until a test scripts this route, for example with one pending
    // answer followed by TokenSuccessBody.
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
    // One answer serves both readers: the media protocol of the media client
    // and the model list of the catalogue.
    ManagedAnswer a = ManagedAnswer::Json(
        200, R"({"object":"list","media_protocol":{"version":"managed-media-v1",)"
             R"("supported_media_types":["image","video","audio","upscale"],)"
             R"("task_submit_url":"/v1/media/tasks","task_query_url_template":)"
             R"("/v1/media/tasks/{task_ref}","uploads_url":"/v1/media/uploads"},)"
             R"("data":[{"id":"zx-chat-1","model_type":"text",)"
             R"("supported_endpoint_types":["openai"]},{"id":"zx-image-1","model_type":"image",)"
             R"("supported_endpoint_types":["images"]}]})");
    a.headers.emplace_back("X-NoltAPI-Media-Protocol", "managed-media-v1");
    return a;
  }
  if (route == "POST /v1/media/uploads/abort") return ManagedAnswer::Json(200, "{}");
  if (route == "POST /v1/media/uploads/complete") {
    return ManagedAnswer::Json(200, R"({"url":")" + Origin() +
                                        R"(/media/ref.bin","kind":"image","mime":"image/png",)"
                                        R"("bytes":0,"sha256":""})");
  }
  if (route == "GET /v1/zolvex/topup/info") {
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
  // Never settles by itself; a test that needs a credited payment scripts this route.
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
    std::unique_lock lock(mu_);
    auto it = scripts_.find(route);
    if (it == scripts_.end() || it->second.empty()) {
      answer = DefaultAnswer(route);
    } else {
      // Copied, since the script may be replaced while this request stalls or sleeps. The front is
      // erased only while another answer follows: with {A, B} the requests get A, B, B and so on.
      answer = it->second.front();
      if (it->second.size() > 1) it->second.erase(it->second.begin());
    }
    // The wait gives up mu_ while parked, so other requests and ReleaseStalls can still get in.
    // The predicate also covers a release that happened before this request arrived.
    if (answer.stall) cv_.wait(lock, [&] { return released_; });
  }
  // Slept outside the lock; otherwise one delayed answer would hold up every other route.
  if (answer.delay.count() > 0) std::this_thread::sleep_for(answer.delay);
  FakeResponse r;
  r.status = answer.status;
  r.headers = answer.headers;
  r.body = answer.body;
  r.drop = answer.drop;
  return r;
}

// Code and request id go into the XML unescaped, so they must be free of markup characters such as
// < and &.
StorageAnswer StorageAnswer::Error(int status, std::string code, std::string request_id) {
  StorageAnswer a;
  a.status = status;
  a.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>" + code +
           "</Code><Message>refused</Message><RequestId>" + request_id + "</RequestId></Error>";
  a.headers.emplace_back("Content-Type", "application/xml");
  return a;
}

StorageAnswer StorageAnswer::Redirect(int status, std::string location) {
  StorageAnswer a;
  a.status = status;
  a.headers.emplace_back("Location", std::move(location));
  return a;
}

StorageAnswer StorageAnswer::Stalled() {
  StorageAnswer a;
  a.stall = true;
  return a;
}

StorageAnswer StorageAnswer::Dropped() {
  StorageAnswer a;
  a.drop = true;
  return a;
}

FakeStorageHost::FakeStorageHost() {
  server_.SetDefault([this](const FakeRequest& r) { return Answer(r); });
}

FakeStorageHost::~FakeStorageHost() {
  ReleaseStalls();
  server_.Stop();
}

std::string FakeStorageHost::URL(std::string_view path) const { return server_.URL(path); }

void FakeStorageHost::RequireHeader(std::string name, std::string value) {
  std::lock_guard lock(mu_);
  required_.emplace_back(std::move(name), std::move(value));
}

void FakeStorageHost::ScriptPut(std::string path, std::vector<StorageAnswer> answers) {
  std::lock_guard lock(mu_);
  puts_[std::move(path)] = std::move(answers);
}

// Each PUT reads the delay once on arrival, so a change affects later PUTs and not those already
// waiting.
void FakeStorageHost::SetPutDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  put_delay_ = delay;
}

std::string FakeStorageHost::Stored(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = stored_.find(path);
  return it == stored_.end() ? std::string() : it->second;
}

int FakeStorageHost::MaxOpenPuts() const {
  std::lock_guard lock(mu_);
  return max_open_puts_;
}

int FakeStorageHost::PutCount(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = put_counts_.find(path);
  return it == put_counts_.end() ? 0 : it->second;
}

void FakeStorageHost::PutObject(std::string path, Object object) {
  std::lock_guard lock(mu_);
  objects_[std::move(path)] = std::move(object);
}

void FakeStorageHost::ReleaseStalls() {
  std::lock_guard lock(mu_);
  released_ = true;
  cv_.notify_all();
}

// Handles PUT itself, passes GET and HEAD to AnswerGet and refuses other methods with 405. A PUT
// takes mu_ twice: first to be counted and given its answer, then, after the sleep, to stall,
// leave the open count and store its body.
FakeResponse FakeStorageHost::Answer(const FakeRequest& request) {
  if (request.method == "GET" || request.method == "HEAD") return AnswerGet(request);
  if (request.method != "PUT") return FakeResponse::Text(405, "");
  StorageAnswer answer;
  std::chrono::milliseconds delay{0};
  {
    std::unique_lock lock(mu_);
    // Counted before the answer is chosen, so PutCount includes PUTs that are refused, dropped or
    // stalled.
    ++put_counts_[request.path];
    ++open_puts_;
    max_open_puts_ = std::max(max_open_puts_, open_puts_);
    delay = put_delay_;
    auto it = puts_.find(request.path);
    if (it != puts_.end() && !it->second.empty()) {
      answer = it->second.front();
      // Unlike a managed route, the last answer is used up too: with {503} the first PUT fails and
      // the second takes the normal path. A scripted answer also skips the required-header check.
      it->second.erase(it->second.begin());
      // Adds to the host-wide delay: 50 ms from SetPutDelay and 20 ms on the answer make 70 ms.
      delay += answer.delay;
    } else {
      for (const auto& [name, value] : required_) {
        if (request.Header(name) != value) answer = StorageAnswer::Error(400, "MissingHeader");
      }
    }
  }
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  {
    std::unique_lock lock(mu_);
    if (answer.stall) cv_.wait(lock, [&] { return released_; });
    // Comes after the sleep and the stall, so a PUT counts as open for its whole wait and
    // MaxOpenPuts can see the overlap.
    --open_puts_;
    // Stalled() and Dropped() leave the status at 200, so the flags are tested as well; without
    // them a PUT that failed for the client would appear in Stored.
    if (answer.status >= 200 && answer.status <= 299 && !answer.drop && !answer.stall) {
      stored_[request.path] = request.body;
    }
  }
  FakeResponse r;
  // A released stall ends as 503, so the client sees a failure, in line with the body not being
  // stored.
  r.status = answer.stall ? 503 : answer.status;
  r.headers = answer.headers;
  r.body = answer.body;
  r.drop = answer.drop;
  if (r.status == 200) r.headers.emplace_back("ETag", "\"part-" + request.path + "\"");
  return r;
}

// Copies the object under the lock and builds the response from the copy, so PutObject may replace
// it meanwhile. Only the cut_first countdown is written back to the stored object.
FakeResponse FakeStorageHost::AnswerGet(const FakeRequest& request) {
  Object object;
  bool cut = false;
  {
    std::lock_guard lock(mu_);
    auto it = objects_.find(request.path);
    if (it == objects_.end()) return FakeResponse::Text(404, "");
    object = it->second;
    if (it->second.cut_first > 0) {
      --it->second.cut_first;
      cut = true;
    }
  }
  // Derived from the length alone, so a test that wants a changed object to fail If-Range must
  // give it a different size.
  const std::string etag = "\"object-" + std::to_string(object.bytes.size()) + "\"";
  FakeResponse r;
  r.headers.emplace_back("Content-Type", object.content_type);
  r.headers.emplace_back("ETag", etag);
  r.headers.emplace_back("Accept-Ranges", "bytes");
  size_t start = 0;
  const std::string range = request.Header("Range");
  const std::string if_range = request.Header("If-Range");
  // Only the open-ended form "bytes=N-" is honoured. Other forms, or an If-Range that doesn't
  // match the ETag, get the whole object with the default status. For 1000 bytes, "bytes=400-"
  // gives 206, "bytes 400-999/1000" and a body of 600 bytes.
  if (range.starts_with("bytes=") && range.ends_with("-") &&
      (if_range.empty() || if_range == etag)) {
    start = std::strtoull(range.c_str() + 6, nullptr, 10);
    // Also keeps size() - 1 below from wrapping around for an empty object, since any start is
    // then out of range.
    if (start >= object.bytes.size()) return FakeResponse::Text(416, "");
    r.status = 206;
    r.headers.emplace_back("Content-Range", "bytes " + std::to_string(start) + "-" +
                                                std::to_string(object.bytes.size() - 1) + "/" +
                                                std::to_string(object.bytes.size()));
  }
  r.body = object.bytes.substr(start);
  if (cut && object.cut_after) r.cut_after = *object.cut_after;
  if (object.stall_after) {
    const std::string body = r.body;
    const size_t first = std::min(*object.stall_after, body.size());
    // Announces the full length although only the first part is written: with 1000 bytes and
    // stall_after 300 the client receives 300 and keeps waiting for 700.
    r.content_length = static_cast<int64_t>(body.size());
    // Runs after AnswerGet has returned, hence the captured copy of the body.
    r.stream = [this, body, first](ResponseWriter& w) {
      if (!w.Write(std::string_view(body).substr(0, first))) return;
      std::unique_lock lock(mu_);
      while (!released_ && !w.stop_token().stop_requested()) {
        // A stop request doesn't notify cv_, so the loop wakes every 50 ms to look at the stop
        // token.
        cv_.wait_for(lock, std::chrono::milliseconds(50));
      }
    };
    r.body.clear();
  }
  return r;
}

}  // namespace zolvex::testing
