// The managed cloud service on 127.0.0.1 for the front end's tests: the
// scripted fake of the managed account tests, with the confirmation page a
// user meets in the browser. It prints {"origin":...,"port":...} on one line
// and serves until its standard input ends.
//
// GET /desktop-auth shows the user code and a "确认授权" button; pressing
// it confirms the device code, so the next token poll receives the key.
// POST /__control/device-code?status=N makes the device code requests
// answer N from then on (a test of a refused sign-in).
#include "testing/fake_managed_service.h"

#include <iostream>
#include <string>

namespace {

using zolvex::testing::FakeManagedService;
using zolvex::testing::FakeRequest;
using zolvex::testing::FakeResponse;
using zolvex::testing::ManagedAnswer;

constexpr char kPage[] = R"(<!doctype html>
<html lang="zh-CN"><head><meta charset="utf-8"><title>Zolvex 授权</title></head>
<body><h1>确认连接 Zolvex</h1><p id="code"></p>
<button id="confirm" type="button">确认授权</button><p id="done"></p>
<script>
const code = new URLSearchParams(location.search).get("code") || "";
document.getElementById("code").textContent = code;
document.getElementById("confirm").onclick = async () => {
  const r = await fetch("/desktop-auth/confirm?code=" + encodeURIComponent(code), { method: "POST" });
  document.getElementById("done").textContent = r.ok ? "已授权，可以回到 Zolvex" : "授权失败";
};
</script></body></html>)";

std::string QueryValue(const std::string& query, const std::string& name) {
  size_t at = 0;
  while (at <= query.size()) {
    size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    std::string pair = query.substr(at, end - at);
    if (pair.starts_with(name + "=")) return pair.substr(name.size() + 1);
    at = end + 1;
  }
  return {};
}

}  // namespace

int main() {
  FakeManagedService fake;
  fake.Server().Handle("/desktop-auth", [](const FakeRequest&) {
    FakeResponse r = FakeResponse::Text(200, kPage);
    r.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    return r;
  });
  fake.Server().Handle("/desktop-auth/confirm", [&fake](const FakeRequest& req) {
    if (req.method != "POST") return FakeResponse::Text(405, "");
    fake.Script("POST /api/oauth/device/token",
                {ManagedAnswer::Json(200, fake.TokenSuccessBody("sk-harness-managed"))});
    return FakeResponse::Text(200, R"({"success":true})");
  });
  fake.Server().Handle("/__control/device-code", [&fake](const FakeRequest& req) {
    const std::string status = QueryValue(req.query, "status");
    int code = status.empty() ? 200 : std::stoi(status);
    if (code == 200) {
      fake.Script("POST /api/oauth/device/code", {});
    } else {
      fake.Script("POST /api/oauth/device/code",
                  {ManagedAnswer::Json(code, R"({"error":"too_many_requests"})")});
    }
    return FakeResponse::Text(200, R"({"success":true})");
  });
  std::cout << R"({"origin":")" << fake.Origin() << R"(","port":)" << fake.Server().port() << "}"
            << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
