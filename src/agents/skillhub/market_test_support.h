// A fake skills market on loopback for the tests of the market client and
// of the skills service: releases, files and archives served under the
// market's base path in its envelope, plus an Ed25519 signer whose key is
// made when the test runs.
#pragma once

#include <openssl/evp.h>

#include <boost/json.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "agents/skillhub/client.h"
#include "agents/skillhub/records.h"
#include "base/kernel/base64.h"
#include "base/kernel/env.h"
#include "base/kernel/json.h"
#include "base/testing/fake_http_server.h"
#include "system/outbound/client.h"
#include "system/outbound/transport.h"

namespace zolvex::skillhub {

inline std::string PaddedBase64(std::string_view bytes) {
  std::string s = Base64Encode(bytes);
  s.append((4 - s.size() % 4) % 4, '=');
  return s;
}

// An Ed25519 key pair made for one test.
// A release of skill "s1" with one file, unsigned and unreviewed.
inline Release SampleRelease() {
  Release r;
  r.skill_id = "s1";
  r.release_id = "r1";
  r.name = "Sample";
  r.version_label = "1.0.0";
  r.requirements = std::vector<std::string>{"zolvex.zadavu"};
  r.content_hash = std::string(64, 'a');
  r.archive_sha256 = std::string(64, 'b');
  r.archive_bytes = 10;
  r.files = std::vector<ReleaseFile>{{"SKILL.md", std::string(64, 'c'), 5, "text/markdown"}};
  return r;
}

class TestSigner {
 public:
  TestSigner() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key_);
    EVP_PKEY_CTX_free(ctx);
  }
  ~TestSigner() { EVP_PKEY_free(key_); }
  TestSigner(const TestSigner&) = delete;
  TestSigner& operator=(const TestSigner&) = delete;

  std::string PublicKeyBase64() const {
    unsigned char raw[32];
    size_t len = sizeof(raw);
    EVP_PKEY_get_raw_public_key(key_, raw, &len);
    return PaddedBase64(std::string_view(reinterpret_cast<char*>(raw), len));
  }
  std::string Sign(std::string_view message) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key_);
    unsigned char sig[64];
    size_t len = sizeof(sig);
    EVP_DigestSign(md, sig, &len, reinterpret_cast<const unsigned char*>(message.data()),
                   message.size());
    EVP_MD_CTX_free(md);
    return std::string(reinterpret_cast<char*>(sig), len);
  }
  // An attestation over the payload text as given.
  Attestation AttestPayload(std::string_view payload, std::string key_id = "k1") const {
    return Attestation{"Ed25519", std::move(key_id), PaddedBase64(payload),
                       PaddedBase64(Sign(payload))};
  }
  // The release signed over its own JSON (without attestation).
  Release Signed(Release r, std::string key_id = "k1") const {
    r.attestation.reset();
    r.attestation = AttestPayload(ReleaseJsonText(r), std::move(key_id));
    return r;
  }
  // The trusted key set naming this key.
  std::string KeySet(std::string key_id = "k1") const {
    return "{\"" + key_id + "\":\"" + PublicKeyBase64() + "\"}";
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

// The network of the market tests: 127.0.0.1 only, no proxy.
inline std::unique_ptr<outbound::Network> MarketTestNetwork(outbound::OwnPorts* own_ports) {
  outbound::NetworkOptions n;
  n.policy = std::make_shared<const outbound::TargetPolicy>(
      FixedEnv({{"ZADAVU_ALLOW_PRIVATE_UPSTREAMS", "0"},
                {"ZADAVU_ALLOWED_PRIVATE_UPSTREAM_HOSTS", "127.0.0.1"}}),
      outbound::SystemHostLookup());
  n.proxy.env = FixedEnv({});
  n.own_ports = own_ports;
  return std::make_unique<outbound::Network>(std::move(n));
}

inline testing::FakeResponse EnvelopeResponse(const boost::json::value& data, int status = 200) {
  boost::json::object o;
  o["success"] = true;
  o["data"] = data;
  testing::FakeResponse r;
  r.status = status;
  r.body = WriteJson(o);
  r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

inline testing::FakeResponse RefusalResponse(int status, std::string reason, std::string message) {
  boost::json::object o;
  o["success"] = false;
  o["reason"] = reason;
  o["message"] = message;
  testing::FakeResponse r;
  r.status = status;
  r.body = WriteJson(o);
  r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

// The market: release records and raw bodies by path below the base path.
class FakeMarket {
 public:
  static constexpr char kBasePath[] = "/api/zolvex/skillhub/v1";

  FakeMarket() {
    server_.SetDefault([this](const testing::FakeRequest& req) { return Serve(req); });
  }

  testing::FakeHttpServer& server() { return server_; }
  std::string BaseURL() const { return server_.URL(kBasePath); }
  // The absolute address of a path below the base path.
  std::string At(std::string_view sub) const {
    return server_.URL(std::string(kBasePath) + "/" + std::string(sub));
  }

  // The release record as it is served, under its own identity.
  void PutRelease(const Release& r) { PutReleaseAs(r.skill_id, r.release_id, ToJson(r)); }
  void PutReleaseAs(const std::string& skill, const std::string& release, boost::json::value v) {
    std::lock_guard g(mu_);
    envelopes_["skills/" + skill + "/releases/" + release] = std::move(v);
  }
  // A raw body (an archive, a file) at a path below the base path; a file
  // of a release lives at "skills/<s>/releases/<r>/file?path=<path>".
  void PutRaw(const std::string& sub, std::string bytes) {
    std::lock_guard g(mu_);
    raw_[sub] = std::move(bytes);
  }
  void PutFile(const std::string& skill, const std::string& release, const std::string& path,
               std::string bytes) {
    PutRaw("skills/" + skill + "/releases/" + release + "/file?path=" + QueryEscape(path),
           std::move(bytes));
  }
  void PutEnvelope(const std::string& sub, boost::json::value data) {
    std::lock_guard g(mu_);
    envelopes_[sub] = std::move(data);
  }

  // Requests whose path lies below the base path, as "sub?query".
  size_t RequestCount() const { return server_.RequestCount(); }

 private:
  testing::FakeResponse Serve(const testing::FakeRequest& req) {
    const std::string base = std::string(kBasePath) + "/";
    if (!req.path.starts_with(base)) return testing::FakeResponse::Text(404, "no such path");
    const std::string sub = req.path.substr(base.size());
    std::lock_guard g(mu_);
    if (auto it = raw_.find(req.query.empty() ? sub : sub + "?" + req.query); it != raw_.end()) {
      testing::FakeResponse r;
      r.body = it->second;
      r.headers.emplace_back("Content-Type", "application/octet-stream");
      return r;
    }
    if (auto it = raw_.find(sub); it != raw_.end() && req.query.empty()) {
      testing::FakeResponse r;
      r.body = it->second;
      return r;
    }
    if (auto it = envelopes_.find(sub); it != envelopes_.end()) {
      return EnvelopeResponse(it->second);
    }
    return RefusalResponse(404, "not_found", "找不到该资源");
  }

  testing::FakeHttpServer server_;
  std::mutex mu_;
  std::map<std::string, boost::json::value> envelopes_;
  std::map<std::string, std::string> raw_;
};

}  // namespace zolvex::skillhub
