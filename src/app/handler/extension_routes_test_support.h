// The request scope of the plug-in and skill route tests: one user whose
// role and feature switch the test sets (or a failing owner look-up), and
// a router with the correlation and workspace middleware and "/api".
#pragma once

#include <boost/json.hpp>
#include <mutex>
#include <optional>
#include <string>

#include "app/handler/request_context.h"
#include "app/handler/services.h"
#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "system/http/in_process.h"
#include "system/http/router.h"

namespace zolvex::handler::test {

// Stands in for the real request scope. The switches may be turned while requests run on other
// threads, so each access to them takes mu_.
class ExtensionScope final : public RequestScope {
 public:
  Result<model::User> LocalWorkspaceOwner() override { return Owner(); }
  Result<model::User> WorkspaceOwner(std::string_view) override { return Owner(); }
  Result<platform::RuntimePolicySetting> RuntimePolicy() override {
    return platform::RuntimePolicySetting{};
  }
  Result<platform::PublicFeatureAvailability> FeatureAvailability() override {
    return platform::PublicFeatureAvailability{};
  }
  // Only "pluginCenter" can be refused; any other feature key counts as switched on.
  Status RequireFeature(std::string_view key) override {
    std::lock_guard lock(mu_);
    if (key == "pluginCenter" && !plugin_center_) return Fail(Forbidden("插件中心暂未开放"));
    return Ok();
  }

  void SetRole(std::string role) {
    std::lock_guard lock(mu_);
    role_ = std::move(role);
  }
  void SetPluginCenter(bool on) {
    std::lock_guard lock(mu_);
    plugin_center_ = on;
  }
  // While set, both owner look-ups answer 401, which lets a test follow the path of a caller who
  // is not signed in.
  void FailOwner(bool fail) {
    std::lock_guard lock(mu_);
    fail_owner_ = fail;
  }

 private:
  Result<model::User> Owner() {
    std::lock_guard lock(mu_);
    if (fail_owner_) return Fail(NewAppError(401, "请先登录"));
    model::User u;
    // The same id that ExtensionRouter gives to WorkspaceMiddleware, so the user and the workspace
    // agree.
    u.id = "ws-1";
    u.username = "local";
    u.role = role_;
    u.status = "active";
    return u;
  }

  std::mutex mu_;
  std::string role_ = "admin";
  bool plugin_center_ = true;
  bool fail_owner_ = false;
};

struct Reply {
  int status = 0;
  http::Headers headers;
  std::string body;
  boost::json::value json;  // null when the body is no JSON

  // "status reason message" of a failure, "200" of a success.
  std::string Outcome() const {
    if (!json.is_object()) return std::to_string(status) + " <no json>";
    const auto& o = json.get_object();
    std::string out = std::to_string(status);
    if (const auto* r = o.if_contains("reason"); r && r->is_string()) {
      out += " " + std::string(r->get_string());
    }
    // The message is left out for status 200, so that a success does not depend on its wording.
    if (const auto* m = o.if_contains("msg"); m && m->is_string() && status != 200) {
      out += " " + std::string(m->get_string());
    }
    return out;
  }
  // Meant for replies whose body is an object with "data"; at() throws when the key is missing.
  // The reference points into this Reply, so keep the Reply in a variable while using it.
  const boost::json::value& Data() const { return json.at("data"); }
};

inline Reply Call(const http::Router& router, std::string method, std::string target,
                  std::string body = "",
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
  http::InProcessRequest in;
  in.method = std::move(method);
  in.target = std::move(target);
  in.body = std::move(body);
  in.headers = std::move(headers);
  auto res = http::CallInProcess(router, std::move(in));
  Reply out{res.status, res.headers, res.body, nullptr};
  // With an error code the parser does not throw. An empty or non-JSON body leaves json null, and
  // the raw text stays in body.
  boost::system::error_code ec;
  auto parsed = boost::json::parse(res.body, ec);
  if (!ec) out.json = std::move(parsed);
  return out;
}

// A multipart form body with one file part and text fields.
struct Multipart {
  // Change it only before the first part is added, because the parts already written and Headers()
  // have to carry the same boundary.
  std::string boundary = "zolvexFormBoundary7MA4YWxk";
  std::string body;
  Multipart& Field(std::string_view name, std::string_view value) {
    // Names and values go in unescaped, so a quote in a name or the boundary inside a value would
    // break the form. Returning the object allows chained calls.
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + std::string(name) +
            "\"\r\n\r\n" + std::string(value) + "\r\n";
    return *this;
  }
  Multipart& File(std::string_view name, std::string_view file_name, std::string_view data) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + std::string(name) +
            "\"; filename=\"" + std::string(file_name) +
            "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + std::string(data) + "\r\n";
    return *this;
  }
  // Adds the closing boundary to a copy, so body itself stays open for further parts.
  std::string Done() const { return body + "--" + boundary + "--\r\n"; }
  std::vector<std::pair<std::string, std::string>> Headers() const {
    return {{"Content-Type", "multipart/form-data; boundary=" + boundary}};
  }
};

// The router of the tests: correlation and workspace middleware, "/api".
struct ExtensionRouter {
  // Wires the parts by address: services points to scope, and api into the router. The mutex in
  // scope makes the struct impossible to copy or move, so these pointers stay right for its
  // lifetime.
  explicit ExtensionRouter(std::string data_dir) {
    services.scope = &scope;
    router.Use(RequestCorrelationMiddleware());
    router.Use(WorkspaceMiddleware({"ws-1", std::move(data_dir)}));
    api = &router.NewGroup("/api");
  }
  // Declared before services and router so that it is destroyed after them.
  ExtensionScope scope;
  Services services;
  http::Router router;
  http::Group* api = nullptr;
};

}  // namespace zolvex::handler::test
