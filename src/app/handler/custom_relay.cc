/*
 * Carries one request from the local API to an upstream model provider and writes the answer back.
 * The route handler settles who may call and takes a concurrency slot; Proxy then checks target,
 * operation, key and body, in that order, before the upstream call starts. RelaySink takes the
 * answer: the head picks a mode, the body is streamed through or gathered up to a limit, and
 * Finish writes what remains. Finish has to run once, after the transfer has ended, because it can
 * move the gathered body out. The compiled patterns are shared between requests under a mutex.
 */
#include "app/handler/custom_relay.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "app/handler/request_context.h"
#include "app/handler/root.h"
#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/kernel/utf8.h"
#include "base/platform/media_type.h"
#include "base/platform/service.h"
#include "providers/failure/classify.h"
#include "system/http/envelope.h"
#include "system/outbound/client.h"
#include "system/outbound/header_rules.h"
#include "system/outbound/url.h"

namespace zolvex::handler {
namespace {

namespace bj = boost::json;

// Error bodies have this fixed cap, while other answers are bounded by the policy's response
// limit.
constexpr int64_t kErrorBodyLimit = 64 * 1024;
constexpr size_t kStreamReadSize = 32 * 1024;
// Measured on the escaped text, so an overlong path is refused before any decoding work.
constexpr size_t kMaxRelayPath = 2048;

const RE2& Pattern(const char* text) {
  // Compiled once per pattern text; a table of constants below.
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<RE2>> compiled;
  // Guards look-up and compilation only. The returned reference stays valid after unlocking
  // because entries are never erased, and a const RE2 may be matched from several threads at once.
  std::lock_guard lock(mu);
  auto& slot = compiled[text];
  if (!slot) slot = std::make_unique<RE2>(text);
  return *slot;
}

// PartialMatch finds the pattern anywhere in the text, so each pattern has to carry its own
// anchors. The ones here start with "(?:^|/)" to begin at a segment and end with "$", which lets
// any base path stand in front.
bool Matches(std::string_view text, const char* pattern) {
  return RE2::PartialMatch(text, Pattern(pattern));
}

bool EndsWithAny(std::string_view path, std::initializer_list<std::string_view> suffixes) {
  for (auto s : suffixes) {
    if (path.ends_with(s)) return true;
  }
  return false;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns each %XX into one byte and leaves "+" alone; the query parser deals with that itself. A
// cut-off or non-hex escape fails the whole text: "%2F" gives "/", while "%2" and "%zz" are
// errors.
Result<std::string> PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must lie inside the text. For "%4" the size is 2 and i + 2 is 2, so it fails
    // here before s[i + 2] is read.
    if (i + 2 >= s.size()) return zolvex::Fail("bad escape");
    int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return zolvex::Fail("bad escape");
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

using QueryList = std::vector<std::pair<std::string, std::string>>;

// The query as name and value pairs, decoded as a form ("+" is a space).
Result<QueryList> ParseRelayQuery(std::string_view query) {
  QueryList out;
  if (query.empty()) return out;
  size_t i = 0;
  // The bound is inclusive so the last part is handled too; after it, i becomes size + 1 and the
  // loop ends. "a=1&&b" gives ("a", "1") and ("b", ""), the empty part being skipped.
  while (i <= query.size()) {
    size_t amp = query.find('&', i);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view part = query.substr(i, amp - i);
    i = amp + 1;
    if (part.empty()) continue;
    // Some servers also split a query at ";", so such a query could be read there as other
    // parameters than the ones checked here.
    if (part.find(';') != std::string_view::npos) return zolvex::Fail("bad query");
    size_t eq = part.find('=');
    std::string name(part.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    // "+" has to become a space before the percent decoding. The other way round, an escaped plus,
    // "%2B", would turn into a space as well.
    for (auto* s : {&name, &value}) {
      for (char& c : *s) {
        if (c == '+') c = ' ';
      }
    }
    auto n = PercentDecode(name);
    auto v = PercentDecode(value);
    if (!n || !v) return zolvex::Fail("bad query");
    out.emplace_back(std::move(*n), std::move(*v));
  }
  return out;
}

// Exactly the named parameters, each once with a non-blank value.
bool ExactlyParams(const QueryList& q, std::initializer_list<std::string_view> names) {
  // Equal sizes together with one hit per name rule out both extra and repeated parameters. For
  // the single name task_id, "task_id=1&x=2" fails here and "task_id=%20" fails below as blank.
  if (q.size() != names.size()) return false;
  for (auto name : names) {
    int seen = 0;
    for (const auto& [k, v] : q) {
      if (k == name) {
        ++seen;
        if (Trim(v).empty()) return false;
      }
    }
    if (seen != 1) return false;
  }
  return true;
}

void Refuse(http::Request& r, http::ResponseWriter& w, int status, std::string_view message) {
  http::Fail(r, w, status, message);
}

std::string UserFacing(CustomRelayPort* port, std::string_view cause) {
  return port->UserFacingErrorMessage(Error::New(std::string(cause)));
}

bool JsonMediaType(std::string_view type) {
  return type == "application/json" || type.ends_with("+json");
}

// Marks a stop the sink asked for itself, such as a reached limit. Proxy compares the transfer's
// error with it, so that such a stop is not taken for a broken connection.
inline const Error kErrRelayStop = Error::New("relay stopped");

// Receives the upstream answer and writes it on to the page as it comes.
class RelaySink final : public outbound::ResponseSink {
 public:
  // Set once by OnResponse and then steers OnBody and Finish. kNone means that no response head
  // ever arrived.
  enum class Mode { kNone, kError, kStream, kMedia, kJson, kUnsupported };

  // Members are initialised in declaration order, so secrets_ copies the list before redactor_
  // takes it by move. Declaring redactor_ first would leave secrets_ with a moved-from list and
  // the gathered bodies unmasked.
  RelaySink(http::ResponseWriter& w, std::vector<std::string> secrets, int64_t limit, bool media)
      : w_(w), secrets_(secrets), redactor_(std::move(secrets)), limit_(limit), media_(media) {}

  Status OnResponse(const outbound::HttpResponse& head) override {
    head_ = head;
    auto parsed = platform::ParseMediaType(head.headers.Get("Content-Type"));
    // A missing or unreadable Content-Type leaves the type empty. A 2xx answer then ends as
    // kUnsupported, and an error answer is treated as plain text.
    type_ = parsed ? parsed->type : std::string();
    w_.Header().Set("Cache-Control", "no-store");
    w_.Header().Set("X-Content-Type-Options", "nosniff");
    // The status is looked at before the type, so a failure that calls itself an event stream is
    // still gathered and masked as an error. Redirect answers land here too.
    if (head.status < 200 || head.status > 299) {
      mode_ = Mode::kError;
    } else if (type_ == "text/event-stream") {
      mode_ = Mode::kStream;
      w_.Header().Set("Content-Type", "text/event-stream; charset=utf-8");
      // Asks an nginx proxy in front not to buffer, which would hold the events back.
      w_.Header().Set("X-Accel-Buffering", "no");
      // The stream's status goes out before any body byte, so a later failure can only end the
      // stream and can no longer become a 502.
      w_.WriteHeader(head.status);
      if (!w_.Flush()) return zolvex::Fail(kErrRelayStop);
    } else if (media_ && (type_.starts_with("video/") || type_.starts_with("audio/") ||
                          type_ == "application/octet-stream")) {
      // Nothing is written yet for media, JSON and errors. Finish can still choose another status
      // once the whole body is known.
      mode_ = Mode::kMedia;
    } else if (JsonMediaType(type_)) {
      mode_ = Mode::kJson;
    } else {
      mode_ = Mode::kUnsupported;
      return zolvex::Fail(kErrRelayStop);
    }
    return Ok();
  }

  Status OnBody(std::string_view data) override {
    switch (mode_) {
      case Mode::kStream: {
        if (forwarded_ >= limit_) return zolvex::Fail(kErrRelayStop);
        // The limit counts upstream bytes, not the redacted text, so masking that changes the
        // length does not shift where the stream is cut.
        int64_t allowed = limit_ - forwarded_;
        // Pieces pass on at the size they arrive, cut to what is allowed.
        while (!data.empty() && allowed > 0) {
          // With ample allowance, 70000 bytes go out as pieces of 32768, 32768 and 4464. The
          // smallest of the three values also keeps the last piece within the limit.
          size_t n = std::min<size_t>({data.size(), kStreamReadSize, static_cast<size_t>(allowed)});
          std::string out = redactor_.Push(data.substr(0, n), false);
          data.remove_prefix(n);
          allowed -= static_cast<int64_t>(n);
          forwarded_ += static_cast<int64_t>(n);
          // The output may be empty while the redactor holds text back, so there is nothing to
          // write yet. A failed write is remembered, and Finish then sends no tail to a page that
          // is gone.
          if (!out.empty() && (!w_.Write(out) || !w_.Flush())) {
            write_failed_ = true;
            return zolvex::Fail(kErrRelayStop);
          }
        }
        // Stops as soon as the limit is reached instead of waiting for another chunk, so the
        // upstream is not read any further.
        if (forwarded_ >= limit_) return zolvex::Fail(kErrRelayStop);
        return Ok();
      }
      case Mode::kError:
        return Keep(data, kErrorBodyLimit);
      case Mode::kMedia:
      case Mode::kJson:
        return Keep(data, limit_);
      default:
        return zolvex::Fail(kErrRelayStop);
    }
  }

  // Writes what the exchange left to write; `failed` tells whether the
  // transfer ended with an error of its own.
  void Finish(http::Request& r, CustomRelayPort* port, bool failed) {
    switch (mode_) {
      case Mode::kStream:
        if (!write_failed_) {
          // The last push has no data and the end flag set, which makes the redactor hand over
          // what it still held back. Without it the end of the stream could be missing.
          std::string tail = redactor_.Push({}, true);
          if (!tail.empty()) w_.Write(tail);
          w_.Flush();
        }
        return;
      case Mode::kUnsupported:
        return Refuse(r, w_, 502, UserFacing(port, "自定义渠道上游返回了不支持的内容类型"));
      case Mode::kMedia:
        // A stop by Keep is not counted in failed, so too_large_ has to be asked separately. No
        // part of a cut file is sent.
        if (too_large_ || failed) {
          return Refuse(r, w_, 502, UserFacing(port, "自定义渠道上游返回了过大的媒体文件"));
        }
        w_.Header().Set("Content-Type", type_);
        w_.WriteHeader(head_.status);
        w_.Write(body_);
        return;
      case Mode::kJson: {
        // The body is parsed before the header goes out, because a cut or malformed document has
        // to become a 502 and not a 200 that the page cannot read.
        if (too_large_ || failed || !ParseJson(body_)) {
          return Refuse(r, w_, 502, UserFacing(port, "自定义渠道上游返回无效或过大的 JSON"));
        }
        w_.Header().Set("Content-Type", "application/json; charset=utf-8");
        w_.WriteHeader(head_.status);
        w_.Write(MaskSecretsInJson(std::move(body_), secrets_));
        return;
      }
      case Mode::kError: {
        if (too_large_ || failed) {
          return Refuse(r, w_, 502, UserFacing(port, "自定义渠道上游请求失败"));
        }
        // A valid JSON body is masked as one, so it stays valid.
        const bool json = JsonMediaType(type_) && ParseJson(body_).has_value();
        std::string masked = json ? MaskSecretsInJson(std::move(body_), secrets_)
                                  : MaskSecrets(std::move(body_), secrets_);
        if (json) {
          failure::Failure classified = failure::ClassifyHTTP(head_.status, head_.reason, masked);
          // The header must be set before WriteHeader. An empty category means no classification,
          // and the header is then left out.
          if (!classified.category.empty()) {
            w_.Header().Set("X-Doride-Failure-Category", classified.category);
          }
          w_.Header().Set("Content-Type", "application/json; charset=utf-8");
          w_.WriteHeader(head_.status);
          w_.Write(masked);
          return;
        }
        // A body that is not JSON is not passed through. Its masked text only feeds the message,
        // and the page gets the relay's own failure envelope with the upstream status.
        std::string message = port->UserFacingProviderHTTPError(head_.status, head_.reason, masked);
        http::WriteFailure(r, w_, head_.status, head_.status, ReasonForStatus(head_.status),
                           message);
        return;
      }
      case Mode::kNone:
        return;
    }
  }

  Mode mode() const { return mode_; }

 private:
  // Gathers a body within a limit. The size is checked before appending, so body_ never grows past
  // it; exactly the limit still fits, one byte more sets too_large_ and stops the transfer.
  Status Keep(std::string_view data, int64_t limit) {
    if (static_cast<int64_t>(body_.size() + data.size()) > limit) {
      too_large_ = true;
      return zolvex::Fail(kErrRelayStop);
    }
    body_.append(data);
    return Ok();
  }

  http::ResponseWriter& w_;
  std::vector<std::string> secrets_;
  RelayStreamRedactor redactor_;
  int64_t limit_;
  bool media_;
  outbound::HttpResponse head_;
  std::string type_;
  // Stays kNone until a head arrives, which is how Proxy recognises a failed connection.
  Mode mode_ = Mode::kNone;
  std::string body_;
  int64_t forwarded_ = 0;
  bool too_large_ = false;
  bool write_failed_ = false;
};

// Converts a setting in MiB to bytes: 20 gives 20971520. Zero and negative settings give 0, which
// lets only an empty body through. The cap of 2^40 keeps the product at 2^60 at most, within
// int64_t.
int64_t MiB(int64_t n) {
  if (n <= 0) return 0;
  if (n > (int64_t{1} << 40)) n = int64_t{1} << 40;
  return n * 1024 * 1024;
}

void Proxy(http::Request& r, http::ResponseWriter& w, CustomRelayPort* port,
           const outbound::Network& network, const platform::RuntimeRequestPolicy& policy) {
  std::string target = r.Header("X-Doride-Upstream-URL");
  auto parsed = network.policy().ValidateCustomRelayURL(target);
  if (!parsed) return http::FailService(r, w, parsed.error());
  // Lowered and trimmed here because AuthorizeCustomRelay compares the format exactly.
  std::string format = ToLowerAscii(Trim(r.Header("X-Doride-Upstream-Format")));
  if (format.empty()) format = "openai";
  std::string content_type = r.Header("Content-Type");
  if (auto allowed = AuthorizeCustomRelay(r.method, *parsed, format, content_type); !allowed) {
    return Refuse(r, w, 403, allowed.error().Text());
  }
  std::string key;
  if (std::string auth = r.Header("Authorization"); !Trim(auth).empty()) {
    // A malformed header is no refusal yet, since a key may be stored for this target. The 401
    // comes only when both sources are empty.
    if (auto k = CustomRelayAPIKey(auth)) key = *k;
  }
  auto stored = port->ResolveCustomRelayAPIKey(target, key);
  if (!stored) return http::FailService(r, w, stored.error());
  // A stored key wins over the one in the header.
  if (!stored->empty()) key = *stored;
  if (key.empty()) return Refuse(r, w, 401, "自定义渠道 API Key 无效");
  std::vector<outbound::OutboundHeader> extra;
  if (std::string encoded = r.Header("X-Doride-Upstream-Headers"); !encoded.empty()) {
    auto decoded = outbound::DecodeRelayOutboundHeaders(encoded);
    if (!decoded) return http::FailService(r, w, decoded.error());
    extra = std::move(*decoded);
  }
  int64_t request_limit = MiB(policy.custom_relay_request_mb);
  // A declared length over the limit is refused without reading the body. Requests without a
  // declared length are caught by the bounded read below.
  if (r.content_length && *r.content_length > request_limit) {
    return Refuse(r, w, 413, "自定义渠道请求超过配置上限");
  }
  auto body = r.ReadBody(request_limit);
  if (!body) {
    if (body.error().Is(http::kErrBodyTooLarge))
      return Refuse(r, w, 413, "自定义渠道请求超过配置上限");
    return Refuse(r, w, 400, "读取自定义渠道请求失败");
  }
  if (r.method == "GET" && !body->empty()) return Refuse(r, w, 400, "模型列表请求不允许携带请求体");

  outbound::HttpRequest up;
  up.method = r.method;
  up.url = target;
  up.body = std::move(*body);
  if (!content_type.empty()) up.headers.Set("Content-Type", content_type);
  up.headers.Set("Accept",
                 ToLowerAscii(r.Header("Accept")).find("text/event-stream") != std::string::npos
                     ? "text/event-stream"
                     : "application/json");
  // The caller's extra headers go on first, then the defaults, and the key header of the chosen
  // format last.
  outbound::ApplyOutboundHeaders(&up, extra);
  outbound::ApplyDefaultOutboundHeaders(&up);
  if (format == "gemini") {
    up.headers.Set("x-goog-api-key", key);
    up.secret_headers.push_back("x-goog-api-key");
  } else if (format == "claude") {
    up.headers.Set("x-api-key", key);
    up.headers.Set("anthropic-version", "2023-06-01");
    up.secret_headers.push_back("x-api-key");
  } else {
    up.headers.Set("Authorization", "Bearer " + key);
  }

  auto decoded_path = PercentDecode(parsed->path);
  // Only these operations may answer with audio, video or raw bytes, for example
  // "/v1/videos/abc/content" or "/v1/audio/speech". The same content types elsewhere are
  // unsupported.
  bool media = Matches(parsed->path, "(?:^|/)videos/[^/]+/content$") ||
               (decoded_path && decoded_path->ends_with("/audio/speech"));
  auto client =
      network.CustomRelayHTTPClient(std::chrono::minutes(policy.custom_relay_timeout_minutes));
  // The sink masks the key actually in use, be it the stored one or the header's.
  RelaySink sink(w, {key}, MiB(policy.custom_relay_response_mb), media);
  Status sent = client.Do(r.ctx, std::move(up), sink);
  // No head means the sink has written nothing, so a complete failure answer can still be sent
  // here.
  if (sink.mode() == RelaySink::Mode::kNone) {
    return Refuse(r, w, 502, UserFacing(port, "自定义渠道上游连接失败"));
  }
  bool failed = !sent && !sent.error().Is(kErrRelayStop);
  sink.Finish(r, port, failed);
}

}  // namespace

Result<std::string> NormalizedCustomRelayPath(std::string_view escaped) {
  if (escaped.size() > kMaxRelayPath) return zolvex::Fail("自定义渠道请求路径过长");
  // Decoding comes before the segment checks so that escaped dots and slashes count:
  // "/v1/%2e%2e/models" becomes "/v1/../models" and is refused.
  auto decoded = PercentDecode(escaped);
  if (!decoded || decoded->find('\\') != std::string::npos ||
      decoded->find('\0') != std::string::npos) {
    return zolvex::Fail("自定义渠道请求路径无效");
  }
  // An empty path becomes "/" and a missing leading slash is added, so the rules that follow can
  // rely on a path that starts with "/".
  std::string path = *decoded;
  if (path.empty()) path = "/";
  if (path.front() != '/') path.insert(path.begin(), '/');
  if (path != "/") {
    if (path.back() == '/') return zolvex::Fail("自定义渠道请求路径无效");
    size_t i = 1;
    while (i <= path.size()) {
      size_t j = path.find('/', i);
      if (j == std::string::npos) j = path.size();
      std::string_view seg(path.data() + i, j - i);
      // An empty segment comes from a doubled slash, as in "/v1//models". Dot segments could make
      // the upstream resolve another path than the one compared with the allow-list.
      if (seg.empty() || seg == "." || seg == "..") return zolvex::Fail("自定义渠道请求路径无效");
      i = j + 1;
    }
  }
  return path;
}

Status AuthorizeCustomRelay(std::string_view method, const outbound::ParsedURL& target,
                            std::string_view format, std::string_view content_type) {
  ZX_ASSIGN_OR_RETURN(std::string path, NormalizedCustomRelayPath(target.path));
  auto query = ParseRelayQuery(target.query);
  if (!query) return zolvex::Fail("自定义渠道查询参数无效");
  for (const auto& [name, value] : *query) {
    // Names are compared decoded, trimmed and in lower case, so "API_KEY" and "%20key" are caught
    // as well.
    std::string n = ToLowerAscii(Trim(name));
    if (n == "key" || n == "token" || n == "api_key" || n == "access_token") {
      return zolvex::Fail("自定义渠道地址不允许在查询参数中携带密钥");
    }
  }
  if (format != "openai" && format != "gemini" && format != "claude") {
    return zolvex::Fail("自定义渠道调用格式无效");
  }
  const char* kRefused = "自定义渠道不允许访问该上游接口";
  if (method == "GET") {
    if (format == "openai" && path == "/agnesapi") {
      if (ExactlyParams(*query, {"video_id", "model_name"})) return Ok();
      return zolvex::Fail("Agnes 视频查询必须提供 video_id 和 model_name");
    }
    // Comes before the general ban on queries, because this look-up needs its task_id. It holds
    // for each of the three formats.
    if (Matches(path, "(?:^|/)async/task-result$")) {
      if (ExactlyParams(*query, {"task_id"})) return Ok();
      return zolvex::Fail(kRefused);
    }
    if (!query->empty()) return zolvex::Fail(kRefused);
    if (path.ends_with("/models")) return Ok();
    if (format == "openai") {
      // Status and download look-ups. "[^/]+" stands for exactly one segment: "/v1/videos/abc"
      // passes, "/v1/videos/abc/x" does not.
      for (const char* p :
           {"(?:^|/)video/generations/[^/]+$", "(?:^|/)videos/[^/]+$",
            "(?:^|/)videos/[^/]+/content$", "(?:^|/)contents/generations/tasks/[^/]+$",
            "(?:^|/)v2/query/video_generation/[^/]+$"}) {
        if (Matches(path, p)) return Ok();
      }
    }
    if (format == "gemini" && Matches(path, "(?:^|/)(?:models/[^/]+/)?operations/[^/]+$"))
      return Ok();
    return zolvex::Fail(kRefused);
  }
  if (method == "POST") {
    auto media = platform::ParseMediaType(content_type);
    if (!media) return zolvex::Fail("自定义渠道生成请求类型无效");
    const std::string& type = media->type;
    if (format == "openai") {
      if (!query->empty()) return zolvex::Fail(kRefused);
      // Edits are accepted both as a form and as JSON, so "/images/edits" also stands in the JSON
      // list.
      if (type == "multipart/form-data" && EndsWithAny(path, {"/images/edits", "/videos"}))
        return Ok();
      if (type == "application/json" &&
          EndsWithAny(path,
                      {"/responses", "/chat/completions", "/images/generations", "/images/edits",
                       "/audio/speech", "/video/generations", "/videos/generations", "/videos",
                       "/contents/generations/tasks", "/video/create", "/v2/video_generation"})) {
        return Ok();
      }
      return zolvex::Fail(kRefused);
    }
    if (format == "claude") {
      if (type == "application/json" && path.ends_with("/messages")) return Ok();
      return zolvex::Fail("Claude 自定义渠道只允许 application/json 的 /messages 请求");
    }
    // Only the gemini format gets this far; the branches for the other two have returned.
    if (type != "application/json") {
      return zolvex::Fail("Gemini 自定义渠道生成请求必须使用 application/json");
    }
    if (!Matches(
            path,
            "(?:^|/)models/[^/:]+:(generateContent|streamGenerateContent|predictLongRunning)$")) {
      return zolvex::Fail(kRefused);
    }
    if (query->empty()) return Ok();
    // The one query allowed for generation is "alt=sse", and only together with the streaming
    // operation.
    if (query->size() == 1 && (*query)[0].first == "alt" && (*query)[0].second == "sse" &&
        path.ends_with(":streamGenerateContent")) {
      return Ok();
    }
    return zolvex::Fail("自定义渠道不允许使用该查询参数");
  }
  return zolvex::Fail("自定义渠道不允许使用该请求方法");
}

Result<std::string> CustomRelayAPIKey(std::string_view authorization) {
  std::string h = Trim(authorization);
  size_t space = h.find(' ');
  // The scheme may be in any case: "bearer   abc" gives "abc".
  if (space == std::string::npos || ToLowerAscii(h.substr(0, space)) != "bearer") {
    return zolvex::Fail("自定义渠道 API Key 无效");
  }
  std::string key = Trim(h.substr(space + 1));
  // Trimming removes only outer whitespace, so a line break inside the key is looked for here; it
  // would otherwise split the header the key is put into.
  if (key.empty() || key.size() > 512 || key.find_first_of("\r\n") != std::string::npos) {
    return zolvex::Fail("自定义渠道 API Key 无效");
  }
  return key;
}

void RegisterCustomRelayRoutes(http::Group& api, const Services* services,
                               const outbound::Network& network) {
  // Takes every method, as AuthorizeCustomRelay decides on it later. The handler keeps the
  // services pointer and a reference to the network, so both have to outlive the router.
  api.Any("/ai/custom", [services, &network](http::Request& r, http::ResponseWriter& w) {
    if (services == nullptr || services->relay == nullptr || services->platform == nullptr) {
      return http::WriteFailure(r, w, 503, 503, "unavailable", kUnavailableMessage);
    }
    auto user = ActingUser(r, w, *services);
    if (!user) return;
    if (auto on = services->scope->RequireFeature("customChannels"); !on) {
      return http::FailService(r, w, on.error());
    }
    platform::RuntimePolicySetting policy;
    if (!LoadRuntimePolicy(r, w, *services, &policy)) return;
    // Counted per user over 60 seconds and before a slot is taken, so calls over the rate do not
    // use up concurrency.
    if (!EnforcePolicyRateLimit(r, w, "custom-relay:" + user->id,
                                policy.request.custom_relay_per_minute, std::chrono::seconds(60),
                                policy)) {
      return;
    }
    // The time given is one minute longer than the upstream client's timeout: 10 minutes there
    // make 11 here.
    auto slot = services->platform->AcquireCustomRelaySlot(
        r.ctx, user->id, policy.request.custom_relay_concurrency,
        std::chrono::minutes(policy.request.custom_relay_timeout_minutes + 1));
    // Two outcomes are kept apart: an error means the slot service failed, while an empty release
    // function means the user has no slot free.
    if (!slot) return Refuse(r, w, 503, "自定义渠道并发协调服务不可用");
    if (!*slot) return Refuse(r, w, 429, "自定义渠道并发请求过多，请等待已有请求完成");
    // Gives the slot back on every way out of the handler. It is built after the empty check,
    // since its destructor calls the function, and it refers to slot, which is declared earlier
    // and so outlives it.
    struct Release {
      platform::ReleaseFunc& f;
      ~Release() { f(); }
    } release{*slot};
    Proxy(r, w, services->relay, network, policy.request);
  });
}

}  // namespace zolvex::handler
