// The skills market client: the program's only way to reach the skills
// market. It holds every exchange to the market's own origin and base path
// (HTTPS, or plain HTTP on a loopback host only), follows at most three
// redirects and only within that base, speaks the market's JSON envelope
// ({success, data, message, reason, error: {code, message}}), maps every
// failure to one MarketError and checks what it downloads against the
// release manifest. The desktop program and the command-line program carry
// the same client.
//
// A Client is immutable after New and may be used by several threads at
// once. Each exchange is bounded by the client's limit (45 s by default,
// from connecting until the body is read) and by the caller's Context.
#pragma once

#include <boost/json/fwd.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agents/skillhub/records.h"
#include "base/kernel/context.h"
#include "base/kernel/env.h"
#include "base/kernel/environment_names.h"
#include "base/kernel/error.h"
#include "system/outbound/client.h"
#include "system/outbound/url.h"

namespace zolvex::outbound {
class Network;
}

namespace zolvex::skillhub {

inline constexpr char kDefaultMarketURL[] = "https://zolvex.app/api/zolvex/skillhub/v1";

inline constexpr int64_t kEnvelopeLimit = 2097152;         // 2 MiB
inline constexpr int64_t kArchiveLimit = 104857600;        // 100 MiB
inline constexpr int64_t kMaxReleaseFileSize = 209715200;  // 200 MiB
inline constexpr int64_t kDefaultChunkBytes = 32768;

inline constexpr char kMarketUnavailableMessage[] = "技能市场暂时无法连接，请稍后重试";

// A failure of the market or of the way to it. Its text is the message, or
// the reason when the message is empty. As an Error it also carries an
// AppError of the same status, reason and message, so the local API
// answers it like any other refusal.
struct MarketError {
  int status = 0;
  std::string reason;
  std::string message;
  std::string retry_after;  // the market's Retry-After header as received

  std::string Text() const { return message.empty() ? reason : message; }
  Error ToError() const;
  operator Error() const { return ToError(); }
};
const MarketError* FindMarketError(const Error& e);

// 1 to 128 ASCII letters, digits, "_", "." and "-", the first a letter or
// digit: the form of market skill and release ids.
bool ValidResourceID(std::string_view id);

// A response read into memory. `body_error` is set when the body could not
// be read whole (the connection dropped, the time ran out); `cut` when it
// was longer than the read allowed.
struct MarketResponse {
  outbound::HttpResponse head;
  std::string body;
  bool cut = false;
  std::optional<Error> body_error;
};

struct ClientOptions {
  // The outbound network (proxy and address policy); the process default
  // when null. Must outlive the client.
  const outbound::Network* network = nullptr;
  std::chrono::nanoseconds timeout = std::chrono::seconds(45);
  // Where the signature settings are read (VerifyRelease); the process
  // environment when empty.
  EnvLookup env{};
};

class Client {
 public:
  // Refuses anything but an HTTPS address, or plain HTTP on 127.0.0.1,
  // localhost or ::1, with a host and without user information, query or
  // fragment ("技能市场地址必须是可信 HTTPS 服务"). Trailing "/" are dropped.
  static Result<Client> New(std::string_view base, ClientOptions options = {});

  std::string BaseURL() const;
  // A route below the base path (relative, or absolute on the market's
  // origin) as an absolute address.
  Result<std::string> URL(std::string_view route) const;

  // One exchange; an error means no response came. Headers: Authorization
  // (with a token), Content-Type and Idempotency-Key when given, nothing
  // else of the client's own. At most max_body bytes of the body are kept.
  Result<MarketResponse> Request(const Context& ctx, std::string_view method,
                                 std::string_view route, std::string_view token,
                                 std::string_view content_type, std::string_view idempotency_key,
                                 std::string body, int64_t max_body = kEnvelopeLimit) const;
  // Reads the envelope of a response. On success with `data` given, the
  // envelope's data is stored there (a missing data member is an error,
  // JSON null is stored as null).
  Status Decode(const MarketResponse& response, boost::json::value* data) const;
  // A JSON exchange: input (when given) as the body, Content-Type
  // application/json, the envelope's data into `data`. No response at all
  // is 503 "market_unavailable".
  Status JSON(const Context& ctx, std::string_view method, std::string_view route,
              std::string_view token, std::string_view idempotency_key,
              const boost::json::value* input, boost::json::value* data) const;
  // The raw archive at route (at most 100 MiB, "技能下载包超过100MiB").
  Result<std::string> ArchiveWithToken(const Context& ctx, std::string_view route,
                                       std::string_view token) const;

  Result<SearchResult> Search(const Context& ctx, std::string_view query, std::string_view target,
                              const std::vector<std::string>& capabilities, int64_t page,
                              int64_t page_size) const;
  Result<Catalog> CatalogPage(const Context& ctx, std::string_view query, int64_t page,
                              int64_t page_size) const;
  // The release record as the market sent it: no identity or signature
  // check.
  Result<skillhub::Release> FetchRelease(const Context& ctx, std::string_view skill_id,
                                         std::string_view release_id) const;
  // The release after the identity and signature checks.
  Result<skillhub::Release> Release(const Context& ctx, std::string_view skill_id,
                                    std::string_view release_id) const;
  // One release and the market's judgement of it for target (may be
  // empty) and the given capabilities, accepted only when it is the release
  // asked for and passes the signature check. An empty compatibility
  // status or verification reads "unverified".
  Result<DiscoveryRelease> Discover(const Context& ctx, std::string_view skill_id,
                                    std::string_view release_id, std::string_view target,
                                    const std::vector<std::string>& capabilities) const;
  // One file of a release, checked against its manifest entry whole, then
  // cut to the chunk asked for.
  Result<FileChunk> File(const Context& ctx, std::string_view skill_id, std::string_view release_id,
                         std::string_view path, int64_t offset, int64_t limit) const;

  const EnvLookup& env() const { return env_; }

 private:
  Client(outbound::ParsedURL base, outbound::HttpClient http, EnvLookup env)
      : base_(std::move(base)), http_(std::move(http)), env_(std::move(env)) {}
  Result<MarketResponse> Send(const Context& ctx, outbound::HttpRequest request, int64_t ok_limit,
                              int64_t other_limit) const;

  outbound::ParsedURL base_;
  outbound::HttpClient http_;
  EnvLookup env_;
};

// The route of a release: "skills/<skill id>/releases/<release id>".
std::string ReleaseRoute(std::string_view skill_id, std::string_view release_id);

// Checks a file request's path and range before anything is read: 400
// "invalid_file_range".
Status CheckFileRange(std::string_view path, int64_t offset, int64_t limit);
// The chunk of verified content from offset: text when the content is
// UTF-8 as a whole (never split inside a character), else Base64; 32 KiB
// when limit is 0.
Result<FileChunk> CutChunk(const ReleaseFile& entry, std::string_view content, int64_t offset,
                           int64_t limit);

// Form encoding of one query component (space as "+").
std::string QueryEscape(std::string_view text);

}  // namespace zolvex::skillhub
