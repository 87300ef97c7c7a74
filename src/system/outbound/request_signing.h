// Request signing shared by every caller that signs an outgoing request
// with a keyed hash of its canonical form: AWS Signature Version 4 (object
// storage, provider plug-ins) and the schemes built on the same pieces
// (Tencent Cloud TC3, Volcengine V4).
//
// The URL is split on text, not re-parsed and re-written, so the path and
// query that are signed are exactly the ones libcurl sends (the transports
// send paths as given).
//
// Pure functions; safe from any thread. No credential reaches an error or a
// log: the secret only ever enters the HMAC chain.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/kernel/clock.h"
#include "system/outbound/http.h"

namespace zolvex::outbound {

// The parts of a request URL a signer touches.
struct SignedUrlParts {
  std::string before_query;  // scheme, authority and escaped path
  std::string query;         // raw, without "?"
  std::string fragment;      // with "#", or ""
  std::string host;          // authority without user information, as written
  std::string path;          // escaped

  std::string Join() const;
};
SignedUrlParts SplitSignedUrl(std::string_view url);

// One instant in the forms the schemes write.
struct SignatureStamp {
  std::string compact;  // 20150830T123600Z
  std::string date;     // 20150830
  std::string dashed;   // 2015-08-30
  int64_t unix_seconds = 0;
};
SignatureStamp StampOf(TimePoint time);

struct CanonicalHeaders {
  std::string block;           // "name:value\n" per header, names sorted
  std::string signed_headers;  // names joined with ";"
};
// "host" and every header except authorization, user-agent, content-length
// and expect; names lower-cased, values with runs of white space folded.
CanonicalHeaders SignatureCanonicalHeaders(const HttpRequest& request);

// Raw HMAC-SHA256 bytes.
std::string HmacSha256(std::string_view key, std::string_view message);
// SHA-256 in 64 lower-case hexadecimal characters.
std::string Sha256Hex(std::string_view bytes);
// Unreserved bytes stay, every other byte is "%XX" in upper case.
std::string SignatureUriEncode(std::string_view text);

// The chain HMAC("AWS4" + secret, date) -> region -> service ->
// "aws4_request", as raw bytes.
std::string AWSV4SigningKey(std::string_view secret, std::string_view date, std::string_view region,
                            std::string_view service);
// The path as sent, each segment encoded once more unless the service is
// "s3" (which signs it encoded once); "/" for an empty path.
std::string AWSV4CanonicalPath(std::string_view escaped_path, std::string_view service);

struct AWSV4Signing {
  std::string access_key_id;
  std::string secret_access_key;
  std::string region;
  std::string service;
  // Hex SHA-256 of the body; sent as X-Amz-Content-Sha256.
  std::string payload_hash;
  TimePoint time;
  // False: the escaped path is signed exactly as it is sent, without the
  // canonical re-encoding of AWSV4CanonicalPath.
  bool escape_path = true;
};

// Sets X-Amz-Date, X-Amz-Content-Sha256 and Authorization. The URL's query
// is signed as it stands, so the caller puts it in canonical order first.
void SignAWSV4(HttpRequest& request, const AWSV4Signing& signing);

}  // namespace zolvex::outbound
