// The skills market's publishing side on loopback, for the tests of the
// publishing commands: device sign-in (authorizations, token, session,
// revoke), private drafts created once per idempotency key, archive
// uploads read back as ZIP, validation, the public preview and the
// submission. Each route can be given one-off answers ahead (a 429, a
// reply lost after the market acted) and every request is recorded.
#pragma once

#include <boost/json.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agents/skillhub/market_test_support.h"
#include "agents/skillhub/paths.h"
#include "agents/skillhub/release_check.h"
#include "base/kernel/json.h"
#include "base/ziparchive/reader.h"

namespace zolvex::skillhubcli {

class PublishingMarket {
 public:
  struct Draft {
    int64_t owner = 0;
    int64_t revision = 1;
    std::string status = "draft";
    boost::json::value metadata;
    std::string content_hash, archive_sha256, preview_digest;
    int64_t archive_bytes = 0;
    boost::json::array files;
    std::string uploaded;  // the archive as received
  };

  PublishingMarket() {
    for (const char* route : {"authorizations", "authorizations/token", "authorizations/revoke",
                              "session", "submissions"}) {
      Route(route);
    }
  }

  std::string BaseURL() const { return market_.BaseURL(); }
  testing::FakeHttpServer& server() { return market_.server(); }

  void AddAccount(int64_t user_id, std::string username) {
    std::lock_guard g(mu_);
    accounts_[user_id] = {user_id, username, username + " (display)"};
  }
  // The user confirms the last device code in the browser.
  void Approve(int64_t user_id) {
    std::lock_guard g(mu_);
    approved_[last_device_code_] = user_id;
  }
  // The next answer of "METHOD sub" instead of the market's own; with
  // `act` the market acts first and the answer replaces its reply.
  void Next(std::string call, testing::FakeResponse response, bool act = false) {
    std::lock_guard g(mu_);
    next_[call].push_back({std::move(response), act});
  }
  // The market changes the draft's public content (a new revision).
  void ChangeDraft(const std::string& id) {
    std::lock_guard g(mu_);
    Draft& d = drafts_.at(id);
    ++d.revision;
    d.preview_digest = skillhub::Digest(id + ":" + std::to_string(d.revision));
  }
  Draft DraftOf(const std::string& id) {
    std::lock_guard g(mu_);
    return drafts_.at(id);
  }
  size_t DraftCount() {
    std::lock_guard g(mu_);
    return drafts_.size();
  }
  // "METHOD sub" of every request, in order.
  std::vector<std::string> Calls() {
    std::vector<std::string> out;
    const std::string base = std::string(skillhub::FakeMarket::kBasePath) + "/";
    for (const auto& r : market_.server().Requests()) {
      out.push_back(r.method + " " + r.path.substr(r.path.starts_with(base) ? base.size() : 0));
    }
    return out;
  }
  std::vector<testing::FakeRequest> Requests() { return market_.server().Requests(); }

 private:
  struct Planned {
    testing::FakeResponse response;
    bool act = false;
  };

  void Route(const std::string& sub) {
    market_.server().Handle(
        std::string(skillhub::FakeMarket::kBasePath) + "/" + sub,
        [this, sub](const testing::FakeRequest& req) { return Serve(sub, req); });
  }

  testing::FakeResponse Serve(const std::string& sub, const testing::FakeRequest& req) {
    std::lock_guard g(mu_);
    const std::string call = req.method + " " + sub;
    if (auto it = next_.find(call); it != next_.end() && !it->second.empty()) {
      Planned p = std::move(it->second.front());
      it->second.pop_front();
      if (p.act) Act(sub, req);
      return p.response;
    }
    return Act(sub, req);
  }

  static testing::FakeResponse Ok(boost::json::value data) {
    return skillhub::EnvelopeResponse(data);
  }
  static testing::FakeResponse Refuse(int status, std::string reason) {
    return skillhub::RefusalResponse(status, std::move(reason), "refused: " + reason);
  }

  boost::json::value DraftJson(const std::string& id, const Draft& d) const {
    boost::json::object o;
    o["contentHash"] = d.content_hash;
    o["archiveSha256"] = d.archive_sha256;
    o["archiveBytes"] = d.archive_bytes;
    o["submissionId"] = id;
    o["revision"] = d.revision;
    o["status"] = d.status;
    o["metadata"] = d.metadata;
    o["files"] = d.files;
    o["previewDigest"] = d.preview_digest;
    o["warnings"] = boost::json::array{};
    o["unknownToTheClient"] = 1;
    return o;
  }

  // The signed-in user of a request, 0 for none.
  int64_t UserOf(const testing::FakeRequest& req) const {
    const std::string auth = req.Header("Authorization");
    if (!auth.starts_with("Bearer ")) return 0;
    auto it = tokens_.find(auth.substr(7));
    return it == tokens_.end() ? 0 : it->second;
  }

  static boost::json::object Body(const testing::FakeRequest& req) {
    auto v = ParseJson(req.body);
    if (!v || !v->is_object()) return {};
    return v->as_object();
  }

  testing::FakeResponse Act(const std::string& sub, const testing::FakeRequest& req) {
    if (req.Header("Content-Type").empty()) return Refuse(415, "content_type_required");
    if (sub == "authorizations" && req.method == "POST") {
      if (Body(req)["clientName"] != "Zolvex Skills CLI") return Refuse(400, "client_required");
      last_device_code_ = "dev-" + std::to_string(++serial_);
      return Ok({{"deviceCode", last_device_code_},
                 {"userCode", "WXYZ-" + std::to_string(serial_)},
                 {"verificationUrl", "https://market.example/device"},
                 {"expiresIn", 600},
                 {"interval", 5}});
    }
    if (sub == "authorizations/token" && req.method == "POST") {
      boost::json::object body = Body(req);
      const boost::json::string* given = body["deviceCode"].if_string();
      const std::string code = given ? std::string(*given) : std::string();
      auto it = approved_.find(code);
      if (it == approved_.end()) return Refuse(400, "authorization_pending");
      const std::string token = std::string(skillhub::kPublishTokenPrefix) + "test" +
                                std::to_string(++serial_) + std::string(20, 'x');
      tokens_[token] = it->second;
      approved_.erase(it);
      return Ok({{"accessToken", token}, {"expiresIn", 3600}});
    }
    const int64_t user = UserOf(req);
    if (user == 0) return Refuse(401, "unauthorized");
    if (sub == "session" && req.method == "GET") {
      const skillhub::PublishingAccount& a = accounts_.at(user);
      return Ok({{"userId", a.user_id}, {"username", a.username}, {"displayName", a.display_name}});
    }
    if (sub == "authorizations/revoke" && req.method == "POST") {
      tokens_.erase(req.Header("Authorization").substr(7));
      return Ok(nullptr);
    }
    if (sub == "submissions" && req.method == "POST") {
      const std::string key = req.Header("Idempotency-Key");
      if (key.empty()) return Refuse(400, "idempotency_key_required");
      std::string id;
      if (auto it = keys_.find(key); it != keys_.end()) {
        id = it->second;
      } else {
        id = "sub-" + std::to_string(drafts_.size() + 1);
        keys_[key] = id;
        Draft d;
        d.owner = user;
        d.metadata = ParseJson(req.body).value_or(nullptr);
        drafts_[id] = d;
        for (const char* rest : {"", "/uploads", "/validate", "/preview", "/submit"}) {
          Route("submissions/" + id + rest);
        }
      }
      return Ok(DraftJson(id, drafts_.at(id)));
    }
    // submissions/<id>[/step]
    std::string rest = sub.substr(std::string("submissions/").size());
    const size_t slash = rest.find('/');
    const std::string id = rest.substr(0, slash);
    const std::string step = slash == std::string::npos ? "" : rest.substr(slash + 1);
    Draft& d = drafts_.at(id);
    if (d.owner != user) return Refuse(403, "forbidden");
    if (step.empty() && req.method == "GET") return Ok(DraftJson(id, d));
    if (step == "uploads" && req.method == "POST") return Upload(id, d, req);
    if (step == "validate" && req.method == "POST") {
      if (Body(req)["revision"] != d.revision) return Refuse(409, "revision_conflict");
      if (d.content_hash.empty()) return Refuse(422, "archive_required");
      d.status = "ready";
      d.preview_digest = skillhub::Digest(id + ":" + std::to_string(d.revision));
      return Ok(DraftJson(id, d));
    }
    if (step == "preview" && req.method == "GET") {
      return Ok({{"author", accounts_.at(user).username},
                 {"submissionId", id},
                 {"revision", d.revision},
                 {"previewDigest", d.preview_digest},
                 {"files", d.files},
                 {"metadata", d.metadata},
                 {"warnings", boost::json::array{"w1"}}});
    }
    if (step == "submit" && req.method == "POST") {
      if (req.Header("Idempotency-Key").empty()) return Refuse(400, "idempotency_key_required");
      boost::json::object b = Body(req);
      if (b["revision"] != d.revision || b["previewDigest"] != d.preview_digest.c_str()) {
        return Refuse(409, "preview_changed");
      }
      d.status = "submitted";
      return Ok(DraftJson(id, d));
    }
    return Refuse(404, "not_found");
  }

  // The form: the archive as part "file" named "skill.zip", then the
  // field "revision".
  testing::FakeResponse Upload(const std::string& id, Draft& d, const testing::FakeRequest& req) {
    const std::string type = req.Header("Content-Type");
    const std::string marker = "boundary=";
    if (!type.starts_with("multipart/form-data") || type.find(marker) == std::string::npos) {
      return Refuse(400, "multipart_required");
    }
    const std::string delimiter = "--" + type.substr(type.find(marker) + marker.size());
    std::vector<std::pair<std::string, std::string>> parts;  // headers, content
    size_t at = req.body.find(delimiter);
    while (at != std::string::npos) {
      const size_t start = at + delimiter.size();
      if (req.body.compare(start, 2, "--") == 0) break;
      const size_t head_end = req.body.find("\r\n\r\n", start);
      const size_t next = req.body.find("\r\n" + delimiter, head_end);
      if (head_end == std::string::npos || next == std::string::npos) {
        return Refuse(400, "bad_multipart");
      }
      parts.emplace_back(req.body.substr(start, head_end - start),
                         req.body.substr(head_end + 4, next - head_end - 4));
      at = next + 2;
    }
    if (parts.size() != 2 ||
        parts[0].first.find("name=\"file\"; filename=\"skill.zip\"") == std::string::npos ||
        (parts[1].first.find("name=\"revision\"") == std::string::npos &&
         parts[1].first.find("name=revision") == std::string::npos)) {
      return Refuse(400, "bad_form");
    }
    if (parts[1].second != std::to_string(d.revision)) return Refuse(409, "revision_conflict");
    const std::string& zip = parts[0].second;
    auto reader = ziparchive::Reader::OpenBytes(zip);
    if (!reader) return Refuse(422, "invalid_archive");
    skillhub::FileMap files;
    boost::json::array listed;
    for (size_t i = 0; i < (*reader)->entries().size(); ++i) {
      auto bytes = (*reader)->ReadAll(i, 1 << 26);
      if (!bytes) return Refuse(422, "invalid_archive");
      const std::string& name = (*reader)->entries()[i].name;
      listed.push_back({{"path", name},
                        {"sha256", skillhub::Digest(*bytes)},
                        {"size", bytes->size()},
                        {"mimeType", "application/octet-stream"}});
      files[name] = *bytes;
    }
    d.uploaded = zip;
    d.content_hash = skillhub::ContentDigest(files);
    d.archive_sha256 = skillhub::Digest(zip);
    d.archive_bytes = static_cast<int64_t>(zip.size());
    d.files = std::move(listed);
    d.status = "uploaded";
    ++d.revision;
    return Ok(DraftJson(id, d));
  }

  skillhub::FakeMarket market_;
  std::mutex mu_;
  int serial_ = 0;
  std::string last_device_code_;
  std::map<int64_t, skillhub::PublishingAccount> accounts_;
  std::map<std::string, int64_t> approved_;  // device code -> user
  std::map<std::string, int64_t> tokens_;    // token -> user
  std::map<std::string, std::string> keys_;  // create key -> draft
  std::map<std::string, Draft> drafts_;
  std::map<std::string, std::deque<Planned>> next_;
};

}  // namespace zolvex::skillhubcli
