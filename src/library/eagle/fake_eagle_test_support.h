// A stand-in for the Eagle application in tests: a loopback HTTP server
// answering the five API calls from a scripted library, and a temporary
// library folder in Eagle's layout (images/<id>.info/...).
#pragma once

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/kernel/env.h"
#include "base/kernel/json.h"
#include "base/testing/fake_http_server.h"
#include "base/testing/temp_dir.h"
#include "system/outbound/target_policy.h"
#include "system/outbound/transport.h"
#include "system/outbound/url.h"

namespace zolvex::eagle::testing_support {

namespace bj = boost::json;
using zolvex::testing::FakeRequest;
using zolvex::testing::FakeResponse;

// `status` is the HTTP status. Eagle's own verdict is the "status" key inside `v`, so a reply can
// be HTTP 200 and still report an error.
inline FakeResponse JsonReply(const bj::value& v, int status = 200) {
  FakeResponse r;
  r.status = status;
  r.body = WriteJson(v);
  r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

// The value of one key of a query text ("id=a%2Fb" gives "a%2Fb").
inline std::string QueryValue(const std::string& query, const std::string& key) {
  size_t pos = 0;
  // Looks at one "&" part at a time. For "a=1&id=X" and the key "id", the first part "a=1" does
  // not match and `pos` moves to 4; the second yields "X". After the last part `amp` equals the
  // size, so `pos` passes the end and the loop stops.
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string::npos) amp = query.size();
    std::string part = query.substr(pos, amp - pos);
    // The "=" belongs to the match, so the key "id" does not pick up "idx=1".
    if (part.starts_with(key + "=")) return part.substr(key.size() + 1);
    pos = amp + 1;
  }
  return {};
}

// Serves replies that are built anew from the scripted data on each request, so a setter takes
// effect with the next call. Handlers that read this data hold mu_, as the setters do, and never
// see a half-made change.
class FakeEagle {
 public:
  // Port 0 lets the system choose a free port, which is then read from `server`. The handlers are
  // registered in the body, after mu_ and the data they use have been built.
  explicit FakeEagle(std::string bind = "127.0.0.1", uint16_t port = 0)
      : server(std::move(bind), port) {
    server.Handle("/api/library/info", [this](const FakeRequest&) {
      std::lock_guard lock(mu_);
      return JsonReply(bj::object{
          {"status", library_status},
          {"data", bj::object{{"applicationVersion", "4.0.0"},
                              {"library", bj::object{{"path", library_path}, {"name", "Test"}}},
                              {"folders", folders}}}});
    });
    server.Handle("/api/item/thumbnail", [this](const FakeRequest& r) {
      std::lock_guard lock(mu_);
      // The ID is compared as it stands in the query, without decoding, so one that needs escaping
      // would not match its plain key.
      auto it = thumbnails.find(QueryValue(r.query, "id"));
      // An unknown ID is still HTTP 200; only the body says that it failed.
      if (it == thumbnails.end()) return JsonReply(bj::object{{"status", "error"}});
      return JsonReply(bj::object{{"status", "success"}, {"data", it->second}});
    });
    server.Handle("/api/item/list", [this](const FakeRequest&) {
      std::lock_guard lock(mu_);
      return JsonReply(bj::object{{"status", "success"}, {"data", items}});
    });
    // This reply and the one for folders are constant: they read no shared data, need no lock and
    // return the same ID every time.
    server.Handle("/api/item/addFromURL", [](const FakeRequest&) {
      return JsonReply(bj::object{{"status", "success"}, {"data", bj::object{{"id", "NEW1"}}}});
    });
    server.Handle("/api/folder/create", [](const FakeRequest&) {
      return JsonReply(bj::object{{"status", "success"}, {"data", bj::object{{"id", "F9"}}}});
    });
  }

  // Set before the calls that read them.
  void SetLibraryPath(std::string path) {
    std::lock_guard lock(mu_);
    library_path = std::move(path);
  }
  void SetThumbnail(std::string id, std::string data) {
    std::lock_guard lock(mu_);
    // Setting an ID again replaces its path, which tests use to redirect an item they have already
    // made.
    thumbnails[std::move(id)] = std::move(data);
  }
  void SetItems(bj::value v) {
    std::lock_guard lock(mu_);
    items = std::move(v);
  }
  void SetFolders(bj::value v) {
    std::lock_guard lock(mu_);
    folders = std::move(v);
  }

  zolvex::testing::FakeHttpServer server;

 private:
  std::mutex mu_;
  std::string library_status = "success";
  std::string library_path;
  bj::value folders = bj::array{};
  bj::value items = bj::array{};
  std::map<std::string, std::string> thumbnails;
};

// Carries requests addressed to Eagle's port to a fake on another port of
// 127.0.0.1, over the outbound transport.
class PortForwarder final : public outbound::RequestSender {
 public:
  // Policy and proxy settings get an empty environment, so variables set on the test machine do
  // not steer these requests.
  explicit PortForwarder(uint16_t port) : port_(port) {
    outbound::TransportOptions o;
    o.policy =
        std::make_shared<const outbound::TargetPolicy>(FixedEnv({}), outbound::SystemHostLookup());
    o.proxy.env = FixedEnv({});
    transport_ = std::make_shared<const outbound::Transport>(std::move(o));
  }
  Status RoundTrip(const Context& ctx, const outbound::HttpRequest& request,
                   outbound::ResponseSink& sink) const override {
    auto u = outbound::ParseURL(request.url);
    if (!u) return Fail(u.error());
    // The request belongs to the caller and is const, so the new address goes into a copy. Method,
    // headers and body travel unchanged.
    outbound::HttpRequest copy = request;
    u->host = "127.0.0.1";
    // Goes with the new host: a request for [::1] arrives with this flag set, and it would no
    // longer describe 127.0.0.1.
    u->host_is_ipv6 = false;
    u->port = std::to_string(port_);
    copy.url = u->RequestURL();
    return transport_->RoundTrip(ctx, copy, sink);
  }

 private:
  uint16_t port_;
  std::shared_ptr<const outbound::Transport> transport_;
};

inline void WriteBytes(const std::filesystem::path& p, const std::string& bytes) {
  // Lets callers write into folders that do not exist yet.
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

}  // namespace zolvex::eagle::testing_support
