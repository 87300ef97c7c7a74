/*
 * Holds each route below one market base, runs the exchange with a bounded body, and turns the
 * answer into JSON data, archive bytes or a verified file chunk. New fixes the base and the
 * redirect rule; after that Request, ArchiveWithToken and File each go through URL and then Send,
 * which fills a CappedSink. JSON adds Decode to Request, and Search, CatalogPage and FetchRelease
 * build typed records on JSON. File relies on Release, so a manifest has passed its identity and
 * signature checks before file bytes are compared with it.
 */
#include "agents/skillhub/client.h"

#include <boost/json.hpp>

#include "agents/skillhub/paths.h"
#include "agents/skillhub/verify.h"
#include "base/kernel/app_error.h"
#include "base/kernel/base64.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/kernel/utf8.h"

namespace zolvex::skillhub {

namespace {

// Send looks for this error to tell the sink's own stop at the limit, reported as `cut`, from a
// broken transfer, reported as `body_error`.
const Error kErrBodyCut = Error::New("market body passed its read limit");

bool IsLoopbackName(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// -1 marks a character that is no hex digit; PercentDecode then leaves the "%" as it stands.
int UrlHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path as the server will read it, so an escaped dot or backslash
// cannot slip past the checks.
std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Only a "%" with two hex digits after it is an escape: "%2e" gives 2 * 16 + 14 = 46, a dot. A
    // broken one, such as "%zz" or a "%4" at the end, is copied literally, and the bounds tests
    // keep both reads inside the string.
    if (s[i] == '%') {
      const int hi = i + 1 < s.size() ? UrlHexValue(s[i + 1]) : -1;
      const int lo = i + 2 < s.size() ? UrlHexValue(s[i + 2]) : -1;
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

bool HasScheme(std::string_view s) {
  if (s.empty() || !IsAsciiAlpha(s[0])) return false;
  for (char c : s) {
    if (c == ':') return true;
    if (!(IsAsciiAlpha(c) || IsAsciiDigit(c) || c == '+' || c == '-' || c == '.')) return false;
  }
  return false;
}

// The path must go on with "/" right after the base. For "/api/v1", "/api/v1/x" passes,
// "/api/v10/x" fails on the "0", and "/api/v1" itself fails on the size test, which also keeps the
// index in range.
bool UnderBase(std::string_view path, std::string_view base_path) {
  return path.size() > base_path.size() && path.starts_with(base_path) &&
         path[base_path.size()] == '/';
}

// Keeps the answer's head and at most the limit of its body; the limit
// depends on the status (a large archive, a small envelope).
class CappedSink final : public outbound::ResponseSink {
 public:
  CappedSink(int64_t ok_limit, int64_t other_limit) : ok_limit_(ok_limit), other_(other_limit) {}
  Status OnResponse(const outbound::HttpResponse& head) override {
    head_ = head;
    got_head_ = true;
    // Only a 200 is read under the caller's payload limit. Any other status, 202 included, is
    // expected to hold an envelope and gets the other limit.
    limit_ = head.status == 200 ? ok_limit_ : other_;
    body_.clear();
    cut_ = false;
    // An archive of tens of MiB is read into one string: sized once from
    // its declared length (within the limit) instead of grown by copies.
    if (head.content_length > 0) {
      body_.reserve(static_cast<size_t>(std::min<int64_t>(head.content_length, limit_)));
    }
    return Ok();
  }
  Status OnBody(std::string_view data) override {
    // Room is clamped at 0 before the cast, since a negative value would become a huge size_t.
    // With a limit of 10, 8 bytes held and 5 arriving, 2 are kept, `cut_` is set and the failure
    // ends the read.
    const auto room = static_cast<size_t>(std::max<int64_t>(limit_ - int64_t(body_.size()), 0));
    if (data.size() > room) {
      body_.append(data.substr(0, room));
      cut_ = true;
      return Fail(kErrBodyCut);
    }
    body_.append(data);
    return Ok();
  }

  // Lets Send tell an exchange that got no response from one that failed while its body was being
  // read.
  bool got_head_ = false;
  outbound::HttpResponse head_;
  std::string body_;
  bool cut_ = false;

 private:
  int64_t ok_limit_;
  int64_t other_;
  // Zero until OnResponse chooses a limit, so the head has to come before any body bytes.
  int64_t limit_ = 0;
};

MarketError Unavailable(std::string message = kMarketUnavailableMessage) {
  return MarketError{503, "market_unavailable", std::move(message), ""};
}

MarketError Unreadable() {
  return MarketError{502, "market_unreadable", "技能市场返回内容无法读取", ""};
}

MarketError FileError(int status, std::string reason, std::string message) {
  return MarketError{status, std::move(reason), std::move(message), ""};
}

}  // namespace

// Keeps the whole MarketError as the detail, where FindMarketError gets it back with
// `retry_after`, and attaches an AppError for callers that know only that type. The text comes
// from Text(), so an empty message shows the reason.
Error MarketError::ToError() const {
  AppError app = NewAppError(status, message);
  app.reason = reason;
  Error shown = app.ToError();
  return Error::WithDetail(*this, Text(), Error::TextMode::kMessage, &shown);
}

const MarketError* FindMarketError(const Error& e) { return e.As<MarketError>(); }

// The alphabet has no "/", "%" or "?", so an accepted id stays one path segment in ReleaseRoute
// without escaping. "a..b" is accepted here, but Client::URL refuses any path with ".." in it.
bool ValidResourceID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  if (!IsAsciiAlpha(id[0]) && !IsAsciiDigit(id[0])) return false;
  for (char c : id) {
    if (!(IsAsciiAlpha(c) || IsAsciiDigit(c) || c == '_' || c == '.' || c == '-')) return false;
  }
  return true;
}

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Read as unsigned so that bytes from 0x80 up shift to a valid index into kHex. "&" (0x26)
  // becomes "%26", and a multi-byte character is escaped byte by byte.
  for (unsigned char c : text) {
    if (IsAsciiAlpha(char(c)) || IsAsciiDigit(char(c)) || c == '-' || c == '_' || c == '.' ||
        c == '~') {
      out.push_back(char(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string ReleaseRoute(std::string_view skill_id, std::string_view release_id) {
  return "skills/" + std::string(skill_id) + "/releases/" + std::string(release_id);
}

Result<Client> Client::New(std::string_view base_text, ClientOptions options) {
  const Error refused = Error::New("技能市场地址必须是可信 HTTPS 服务");
  // Without its trailing "/", the base path can be joined with "/" in URL and tested by UnderBase,
  // which looks for the "/" after it.
  std::string_view trimmed = base_text;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  auto base = outbound::ParseURL(trimmed);
  if (!base || base->host.empty() || base->has_userinfo || base->has_query || base->has_fragment) {
    return zolvex::Fail(refused);
  }
  const bool trusted =
      base->scheme == "https" || (base->scheme == "http" && IsLoopbackName(base->host));
  if (!trusted) return zolvex::Fail(refused);

  const outbound::Network& network =
      options.network != nullptr ? *options.network : outbound::Network::Default();
  // Copied out before `base` is moved into the Client. The rule captures these strings by value,
  // so it does not depend on where the Client lives.
  const std::string scheme = base->scheme;
  const std::string host = base->HostPort();
  const std::string base_path = base->path;
  outbound::RedirectRule rule = [scheme, host, base_path](
                                    const Context&, outbound::HttpRequest& next,
                                    const std::vector<outbound::HttpRequest>& via) -> Status {
    // Runs for each redirect before it is followed: scheme, host with port, and base path must all
    // match, so a move from https to http is refused even on the same host.
    auto target = outbound::ParseURL(next.url);
    if (!target || target->scheme != scheme || target->HostPort() != host ||
        !UnderBase(PercentDecode(target->path), base_path)) {
      return zolvex::Fail("技能市场下载跳转到未信任地址");
    }
    // `via` holds the requests already made, the first one included: the third redirect sees 3 and
    // passes, the fourth sees 4 and is refused.
    if (via.size() > 3) return zolvex::Fail("技能市场跳转过多");
    return Ok();
  };
  outbound::HttpClient http(network.PolicyTransport(), std::move(rule),
                            std::chrono::duration_cast<Duration>(options.timeout));
  EnvLookup env = options.env ? std::move(options.env) : ProcessEnv();
  return Client(std::move(*base), std::move(http), std::move(env));
}

std::string Client::BaseURL() const { return base_.Href(); }

// An absolute route is checked and kept, a relative one is joined to the base. Both refuse ".."
// and backslashes in the decoded path, while the query is not searched for them, so
// "search?q=a..b" is fine.
Result<std::string> Client::URL(std::string_view route) const {
  std::string_view rest = route;
  std::string fragment_free(rest.substr(0, rest.find('#')));
  if (HasScheme(fragment_free) || fragment_free.starts_with("//")) {
    // A "//host" route borrows the base scheme only so that it can be parsed. It is refused below
    // whatever its host is, but a bad path is reported first.
    auto abs = fragment_free.starts_with("//")
                   ? outbound::ParseURL(base_.scheme + ":" + fragment_free)
                   : outbound::ParseURL(fragment_free);
    if (!abs) return zolvex::Fail(abs.error());
    const std::string decoded = PercentDecode(abs->path);
    if (decoded.find("..") != std::string::npos || decoded.find('\\') != std::string::npos) {
      return zolvex::Fail("技能市场路径无效");
    }
    if (fragment_free.starts_with("//") || abs->scheme != base_.scheme ||
        abs->HostPort() != base_.HostPort()) {
      return zolvex::Fail("技能市场地址不受信任");
    }
    // Both sides are decoded so that an escaped and a plain spelling of the same base path compare
    // equal.
    if (!UnderBase(decoded, PercentDecode(base_.path))) return zolvex::Fail("技能市场路径不受信任");
    return abs->RequestURL();
  }
  const size_t q = fragment_free.find('?');
  std::string path = fragment_free.substr(0, q);
  std::string query = q == std::string::npos ? "" : fragment_free.substr(q + 1);
  const std::string decoded = PercentDecode(path);
  if (decoded.find("..") != std::string::npos || decoded.find('\\') != std::string::npos) {
    return zolvex::Fail("技能市场路径无效");
  }
  outbound::ParsedURL out = base_;
  // "search" and "/search" are both joined below the base, while a path that already starts with
  // the base path is kept, so the base is not added twice. Scheme and host come from `base_`
  // either way.
  if (!UnderBase(path, base_.path)) {
    size_t lead = path.find_first_not_of('/');
    out.path = base_.path + "/" + (lead == std::string::npos ? "" : path.substr(lead));
  } else {
    out.path = path;
  }
  out.has_query = q != std::string::npos;
  out.query = query;
  out.has_fragment = false;
  out.fragment.clear();
  // Parsed once more so that the joined text has to be a valid address before it is sent.
  auto checked = outbound::ParseURL(out.Href());
  if (!checked) return zolvex::Fail(checked.error());
  return checked->RequestURL();
}

Result<MarketResponse> Client::Send(const Context& ctx, outbound::HttpRequest request,
                                    int64_t ok_limit, int64_t other_limit) const {
  CappedSink sink(ok_limit, other_limit);
  Status sent = http_.Do(ctx, std::move(request), sink);
  // Without a head there is nothing to hand back, so this alone is an error of Send. Once a head
  // has come, a failed read still returns the response, and the caller must look at `cut` and
  // `body_error`.
  if (!sent && !sink.got_head_) return zolvex::Fail(sent.error());
  MarketResponse out;
  out.head = std::move(sink.head_);
  out.body = std::move(sink.body_);
  out.cut = sink.cut_;
  // The sink's own stop is already told by `cut`; only other failures, such as a timeout, are kept
  // as `body_error`.
  if (!sent && !(sink.cut_ && sent.error().Is(kErrBodyCut))) out.body_error = sent.error();
  return out;
}

Result<MarketResponse> Client::Request(const Context& ctx, std::string_view method,
                                       std::string_view route, std::string_view token,
                                       std::string_view content_type,
                                       std::string_view idempotency_key, std::string body,
                                       int64_t max_body) const {
  ZX_ASSIGN_OR_RETURN(std::string url, URL(route));
  outbound::HttpRequest req;
  req.method = std::string(method);
  req.url = std::move(url);
  req.body = std::move(body);
  if (!token.empty()) req.headers.Set("Authorization", "Bearer " + std::string(token));
  if (!content_type.empty()) req.headers.Set("Content-Type", std::string(content_type));
  if (!idempotency_key.empty()) req.headers.Set("Idempotency-Key", std::string(idempotency_key));
  // The same limit for each status, because the caller gives just one.
  return Send(ctx, std::move(req), max_body, max_body);
}

// A partial body is refused before its status is looked at, so a 429 whose body broke off reads as
// 502 "market_unreadable". A member of the wrong type is unreadable too, while one that is absent
// or null counts as not given.
Status Client::Decode(const MarketResponse& response, json::value* data) const {
  if (response.cut || response.body_error) return zolvex::Fail(Unreadable());
  auto parsed = ParseJson(response.body);
  if (!parsed) return zolvex::Fail(Unreadable());
  const json::object empty;
  const json::object* env = parsed->if_object();
  if (env == nullptr && !parsed->is_null()) return zolvex::Fail(Unreadable());
  // A body of JSON null is treated as an empty envelope. `success` then stays false, and the
  // result is a market error with the response's status.
  if (env == nullptr) env = &empty;
  bool success = false;
  std::string message, reason, code, error_message;
  auto text = [](const json::value* v, std::string& out) {
    if (v == nullptr || v->is_null()) return true;
    if (!v->is_string()) return false;
    out.assign(v->as_string().data(), v->as_string().size());
    return true;
  };
  if (const json::value* s = env->if_contains("success"); s != nullptr && !s->is_null()) {
    if (!s->is_bool()) return zolvex::Fail(Unreadable());
    success = s->as_bool();
  }
  if (!text(env->if_contains("message"), message) || !text(env->if_contains("reason"), reason)) {
    return zolvex::Fail(Unreadable());
  }
  if (const json::value* e = env->if_contains("error"); e != nullptr && !e->is_null()) {
    const json::object* eo = e->if_object();
    if (eo == nullptr || !text(eo->if_contains("code"), code) ||
        !text(eo->if_contains("message"), error_message)) {
      return zolvex::Fail(Unreadable());
    }
  }
  const int status = response.head.status;
  // Both are needed: a 200 with success false, or with no success member, falls through to the
  // error below.
  if (status >= 200 && status <= 299 && success) {
    if (data == nullptr) return Ok();
    const json::value* d = env->if_contains("data");
    if (d == nullptr) return zolvex::Fail("技能市场返回内容缺少数据");
    *data = *d;
    return Ok();
  }
  MarketError err;
  err.status = status;
  // The top-level reason wins over error.code, and the fixed word stands in when both are empty.
  // The message follows the same order but may stay empty.
  err.reason = !reason.empty() ? reason : !code.empty() ? code : "market_request_failed";
  err.message = !message.empty() ? message : error_message;
  err.retry_after = response.head.headers.Get("Retry-After");
  return zolvex::Fail(err);
}

Status Client::JSON(const Context& ctx, std::string_view method, std::string_view route,
                    std::string_view token, std::string_view idempotency_key,
                    const json::value* input, json::value* data) const {
  std::string body;
  if (input != nullptr) body = WriteJson(*input);
  auto response = Request(ctx, method, route, token, "application/json", idempotency_key,
                          std::move(body), kEnvelopeLimit);
  // A route refused by URL and a failed connection both end here, so the caller sees the same 503
  // for either.
  if (!response) return zolvex::Fail(Unavailable());
  return Decode(*response, data);
}

Result<std::string> Client::ArchiveWithToken(const Context& ctx, std::string_view route,
                                             std::string_view token) const {
  auto url = URL(route);
  if (!url) return zolvex::Fail(Unavailable());
  outbound::HttpRequest req;
  req.url = std::move(*url);
  if (!token.empty()) req.headers.Set("Authorization", "Bearer " + std::string(token));
  // One byte above the limit lets an archive of exactly 100 MiB through uncut. One byte more is
  // caught by the size test, anything longer by `cut`.
  auto response = Send(ctx, std::move(req), kArchiveLimit + 1, kEnvelopeLimit);
  if (!response) return zolvex::Fail(Unavailable());
  if (response->head.status == 200) {
    if (response->cut || int64_t(response->body.size()) > kArchiveLimit) {
      return zolvex::Fail("技能下载包超过100MiB");
    }
    // Passed on as it came, so FindMarketError finds nothing in an archive whose transfer broke
    // off.
    if (response->body_error) return zolvex::Fail(*response->body_error);
    return std::move(response->body);
  }
  // A status other than 200 should carry an envelope. A failure in it becomes the error; a
  // success, such as a 202, gives an empty string, which callers must not take for an archive.
  ZX_RETURN_IF_ERROR(Decode(*response, nullptr));
  return std::string();
}

Result<SearchResult> Client::Search(const Context& ctx, std::string_view query,
                                    std::string_view target,
                                    const std::vector<std::string>& capabilities, int64_t page,
                                    int64_t page_size) const {
  std::string q;
  // Each capability is its own key in the caller's order and ends with "&", so "page" can follow
  // directly, also when the list is empty.
  for (const std::string& c : capabilities) q += "capability=" + QueryEscape(c) + "&";
  q += "page=" + std::to_string(page) + "&pageSize=" + std::to_string(page_size) +
       "&q=" + QueryEscape(query);
  if (!target.empty()) q += "&target=" + QueryEscape(target);
  json::value data;
  ZX_RETURN_IF_ERROR(JSON(ctx, "GET", "search?" + q, "", "", nullptr, &data));
  return SearchResultFromJson(data);
}

Result<Catalog> Client::CatalogPage(const Context& ctx, std::string_view query, int64_t page,
                                    int64_t page_size) const {
  json::value data;
  ZX_RETURN_IF_ERROR(JSON(ctx, "GET",
                          "catalog?q=" + QueryEscape(query) + "&page=" + std::to_string(page) +
                              "&pageSize=" + std::to_string(page_size),
                          "", "", nullptr, &data));
  return CatalogFromJson(data);
}

Result<skillhub::Release> Client::FetchRelease(const Context& ctx, std::string_view skill_id,
                                               std::string_view release_id) const {
  json::value data;
  ZX_RETURN_IF_ERROR(JSON(ctx, "GET", ReleaseRoute(skill_id, release_id), "", "", nullptr, &data));
  return ReleaseFromJson(data);
}

// The type is written skillhub::Release because inside Client the plain name means this method.
Result<skillhub::Release> Client::Release(const Context& ctx, std::string_view skill_id,
                                          std::string_view release_id) const {
  if (!ValidResourceID(skill_id) || !ValidResourceID(release_id)) {
    return zolvex::Fail("必须指定有效的技能 ID 和发布版本 ID");
  }
  ZX_ASSIGN_OR_RETURN(skillhub::Release release, FetchRelease(ctx, skill_id, release_id));
  // Compared before the signature check: a record could be validly signed and still be another
  // release than the one asked for.
  if (release.skill_id != skill_id || release.release_id != release_id) {
    return zolvex::Fail("技能市场返回了其他发布版本");
  }
  ZX_RETURN_IF_ERROR(VerifyRelease(release, env_));
  return release;
}

Status CheckFileRange(std::string_view path, int64_t offset, int64_t limit) {
  // A limit of 0 asks for the default size. 1 to 3 are refused because a UTF-8 character can take
  // 4 bytes, and a smaller chunk might hold none and never advance.
  if (!SafeFilePath(path) || offset < 0 || limit < 0 || (limit > 0 && limit < 4) || limit > 65536) {
    return Fail(FileError(400, "invalid_file_range", "文件路径或读取范围无效"));
  }
  return Ok();
}

// Each call fetches the release and the whole file again, even for a small chunk, because the
// digest covers the complete content. The cheap range check comes first so that a bad request
// costs no exchange.
Result<FileChunk> Client::File(const Context& ctx, std::string_view skill_id,
                               std::string_view release_id, std::string_view path, int64_t offset,
                               int64_t limit) const {
  ZX_RETURN_IF_ERROR(CheckFileRange(path, offset, limit));
  ZX_ASSIGN_OR_RETURN(skillhub::Release release, Release(ctx, skill_id, release_id));
  // Points into `release.files`, so `release` has to stay alive and unchanged until CutChunk has
  // run.
  const ReleaseFile* entry = nullptr;
  if (release.files) {
    for (const ReleaseFile& f : *release.files) {
      if (f.path == path) {
        entry = &f;
        break;
      }
    }
  }
  if (entry == nullptr) return Fail(FileError(404, "not_found", "文件不在此发布版本清单中"));
  // Has to come before the size is used as a read limit: it bounds the memory a manifest can ask
  // for and rules out a negative limit.
  if (entry->size > kMaxReleaseFileSize || entry->size < 0) {
    return Fail(FileError(502, "file_integrity", "文件大小无效"));
  }
  auto url = URL(ReleaseRoute(skill_id, release_id) + "/file?path=" + QueryEscape(path));
  if (!url) return Fail(Unavailable("技能市场暂时无法连接"));
  outbound::HttpRequest req;
  req.url = std::move(*url);
  // One byte more than the manifest's size, so a longer body shows up as a size mismatch instead
  // of being cut to a matching length.
  auto response = Send(ctx, std::move(req), entry->size + 1, kEnvelopeLimit);
  if (!response) return Fail(Unavailable("技能市场暂时无法连接"));
  if (response->head.status != 200) {
    ZX_RETURN_IF_ERROR(Decode(*response, nullptr));
    // A success envelope in place of the file is no file either.
    return Fail(FileError(502, "file_integrity", "文件内容与发布版本不符"));
  }
  if (response->body_error || int64_t(response->body.size()) != entry->size ||
      Digest(response->body) != entry->sha256) {
    return Fail(FileError(502, "file_integrity", "文件内容与发布版本不符"));
  }
  return CutChunk(*entry, response->body, offset, limit);
}

Result<FileChunk> CutChunk(const ReleaseFile& entry, std::string_view content, int64_t offset,
                           int64_t limit) {
  // Judged on the whole content, so each chunk of a file gets the same encoding.
  const bool text = IsValidUtf8(content);
  const auto size = static_cast<int64_t>(content.size());
  // UTF-8 continuation bytes have the form 10xxxxxx. `at` must be below `size`, which both callers
  // test first.
  auto continuation = [&](int64_t at) {
    return (static_cast<unsigned char>(content[size_t(at)]) & 0xC0) == 0x80;
  };
  // An offset equal to the size is allowed and gives an empty last chunk. In text, an offset
  // inside a character is refused rather than moved.
  if (offset > size || (text && offset < size && continuation(offset))) {
    return Fail(FileError(400, "invalid_file_range", "文件读取起点无效"));
  }
  int64_t end = offset + (limit == 0 ? kDefaultChunkBytes : limit);
  if (end > size) end = size;
  // Steps back to the start of a character that the end would split: if a three-byte character
  // starts at 32767, an end of 32768 moves to 32767. At most 3 steps are needed in valid UTF-8, so
  // a limit of 4 or more still advances.
  if (text) {
    while (end < size && end > offset && continuation(end)) --end;
  }
  FileChunk out;
  out.file = entry;
  out.offset = offset;
  out.next_offset = end;
  out.eof = end == size;
  const std::string_view part = content.substr(size_t(offset), size_t(end - offset));
  if (text) {
    out.encoding = "utf-8";
    out.content = std::string(part);
  } else {
    out.encoding = "base64";
    out.content = Base64Encode(part);
    // Pads to a multiple of four: 4 bytes encode to 6 characters and get 2 "=", 3 bytes encode to
    // 4 and get none, the outer % 4 turning 4 into 0.
    out.content.append((4 - out.content.size() % 4) % 4, '=');
  }
  return out;
}

}  // namespace zolvex::skillhub
