// An S3-compatible object store on loopback for the tests of reference
// uploads, shared by the storage's own tests and the generation side's.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/kernel/random.h"
#include "base/kernel/text.h"
#include "base/testing/fake_http_server.h"
#include "media/referencestorage/settings.h"
#include "system/outbound/request_signing.h"

namespace zolvex::referencestorage {

using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;

// Also the first path element of signed requests, since the store is addressed path style.
inline constexpr char kBucket[] = "refs";
inline constexpr char kAccessKey[] = "AKIDFAKES3";
// Contains '/' and '+', so a signer that escaped or altered the secret would produce another
// signature.
inline constexpr char kSecret[] = "fake-s3-secret/key+value";
inline constexpr char kRegion[] = "us-east-1";

// An S3-compatible object store on loopback, path style: PUT and DELETE of
// "/refs/<key>" must carry a valid Signature Version 4 made with kSecret,
// and "/public/<key>" serves the stored objects to anyone, with ranges.
class FakeObjectStore {
 public:
  // The handler keeps `this`, so the store has to stay at its address while the server can answer.
  FakeObjectStore() {
    server.SetDefault([this](const FakeRequest& r) { return Answer(r); });
  }

  // Endpoint and public address are the same server under different paths. The caller gets a copy
  // to modify, which leaves the store's own expectations unchanged.
  Config Settings() const {
    Config c;
    c.enabled = true;
    c.endpoint = server.URL("");
    c.bucket = kBucket;
    c.region = kRegion;
    c.access_key_id = kAccessKey;
    c.secret_access_key = kSecret;
    c.public_base_url = server.URL("/public");
    return c;
  }

  // Takes the key without the bucket and returns a copy, so the result stays valid when a later
  // request changes the map.
  std::optional<std::string> Object(const std::string& key) {
    std::lock_guard lock(mu);
    auto it = objects.find(key);
    if (it == objects.end()) return std::nullopt;
    return it->second;
  }
  size_t ObjectCount() {
    std::lock_guard lock(mu);
    return objects.size();
  }
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    for (const FakeRequest& r : server.Requests()) out.push_back(r.method + " " + r.path);
    return out;
  }

  FakeHttpServer server;
  // Answers a request before the store does, when it returns one.
  std::function<std::optional<FakeResponse>(const FakeRequest&)> intercept;
  // Atomic because the handler raises it without holding `mu` while tests read it directly.
  std::atomic<int> refused_signatures{0};
  // Changes just the answer to a DELETE; the object is erased whatever the status.
  int delete_status = 204;

 private:
  // Signature Version 4 signs header values without surrounding blanks.
  static std::string HeaderValue(const FakeRequest& r, std::string_view name) {
    return Trim(r.Header(name));
  }

  // Rebuilds the canonical request from what arrived and recomputes the
  // signature with the known secret.
  bool SignatureValid(const FakeRequest& r) const {
    std::string auth = r.Header("Authorization");
    const std::string prefix = "AWS4-HMAC-SHA256 Credential=";
    if (!auth.starts_with(prefix)) return false;
    // Cuts the value after "name=" up to the next comma: from "SignedHeaders=host;x-amz-date,
    // Signature=ab" it takes "host;x-amz-date". An absent field gives an empty string, which fails
    // the comparisons below.
    auto field = [&](std::string_view name) {
      size_t at = auth.find(std::string(name) + "=");
      if (at == std::string::npos) return std::string();
      at += name.size() + 1;
      size_t end = auth.find(',', at);
      return auth.substr(at, end == std::string::npos ? std::string::npos : end - at);
    };
    std::string credential = field("Credential");
    std::string signed_headers = field("SignedHeaders");
    std::string signature = field("Signature");
    std::string date_time = HeaderValue(r, "X-Amz-Date");
    // The day is the first eight characters: "20300102T030405Z" gives "20300102". It enters both
    // the scope and the signing key.
    std::string date = date_time.substr(0, 8);
    std::string scope = date + "/" + kRegion + "/s3/aws4_request";
    if (credential != std::string(kAccessKey) + "/" + scope) return false;
    for (const char* needed : {"host", "x-amz-content-sha256", "x-amz-date"}) {
      // The semicolons around both sides make whole names match, so "x-host" does not pass for
      // "host".
      if ((";" + signed_headers + ";").find(std::string(";") + needed + ";") == std::string::npos) {
        return false;
      }
    }
    std::string block;
    std::stringstream names(signed_headers);
    // Headers are taken in the order the client listed them, because that order is part of the
    // signed text.
    for (std::string name; std::getline(names, name, ';');) {
      if (!r.HasHeader(name)) return false;
      block += name + ":" + HeaderValue(r, name) + "\n";
    }
    // Uses the target as it was sent; without a '?', find returns npos and the whole target is
    // kept.
    std::string path = r.target.substr(0, r.target.find('?'));
    // `block` already ends with a newline, so the one added after it makes the blank line that the
    // canonical form requires before the header names.
    std::string canonical = r.method + "\n" + path + "\n" + r.query + "\n" + block + "\n" +
                            signed_headers + "\n" + HeaderValue(r, "X-Amz-Content-Sha256");
    std::string to_sign =
        "AWS4-HMAC-SHA256\n" + date_time + "\n" + scope + "\n" + outbound::Sha256Hex(canonical);
    std::string expected = HexEncode(
        outbound::HmacSha256(outbound::AWSV4SigningKey(kSecret, date, kRegion, "s3"), to_sign));
    return signature == expected;
  }

  FakeResponse Answer(const FakeRequest& r) {
    // An intercepted request skips the signature check and the map. The lock is not yet held, so
    // the interceptor may call Object or ObjectCount.
    if (intercept) {
      if (auto answer = intercept(r)) return *answer;
    }
    const std::string bucket_prefix = std::string("/") + kBucket + "/";
    if (r.path.starts_with("/public/")) {
      std::lock_guard lock(mu);
      // Skips the 8 characters of "/public/", which leaves the key as the PUT stored it.
      auto it = objects.find(r.path.substr(8));
      if (it == objects.end()) return FakeResponse::Text(404, "NoSuchKey");
      // Just this one range is understood; any other gets the whole object with 200.
      if (r.Header("Range") == "bytes=0-511") {
        FakeResponse part = FakeResponse::Text(206, it->second.substr(0, 512));
        // The last position is inclusive: 72 stored bytes give "bytes 0-71/72", 3008 give "bytes
        // 0-511/3008".
        part.headers.emplace_back("Content-Range", "bytes 0-" +
                                                       std::to_string(part.body.size() - 1) + "/" +
                                                       std::to_string(it->second.size()));
        return part;
      }
      return FakeResponse::Text(200, it->second);
    }
    if (!r.path.starts_with(bucket_prefix)) return FakeResponse::Text(404, "NoSuchBucket");
    if (!SignatureValid(r)) {
      ++refused_signatures;
      return FakeResponse::Text(403, "<Error><Code>SignatureDoesNotMatch</Code></Error>");
    }
    std::string key = r.path.substr(bucket_prefix.size());
    std::lock_guard lock(mu);
    if (r.method == "PUT") {
      // The signature covers only the hash the client declared, so the body that arrived is
      // compared with it separately. A mismatch is not counted as a refused signature.
      if (outbound::Sha256Hex(r.body) != HeaderValue(r, "X-Amz-Content-Sha256")) {
        return FakeResponse::Text(400, "XAmzContentSHA256Mismatch");
      }
      objects[key] = r.body;
      return FakeResponse::Text(200, "");
    }
    if (r.method == "DELETE") {
      // Erasing an unknown key does nothing, so a deletion after a failed upload gets the same
      // status.
      objects.erase(key);
      return FakeResponse::Text(delete_status, "");
    }
    return FakeResponse::Text(405, "MethodNotAllowed");
  }

  // Guards `objects`, which the server's handler changes while the test reads it.
  std::mutex mu;
  std::map<std::string, std::string> objects;
};

}  // namespace zolvex::referencestorage
