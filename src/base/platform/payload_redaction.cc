#include "base/platform/payload_redaction.h"

#include <fmt/format.h>

#include <array>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <map>
#include <vector>

#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/kernel/utf8.h"
#include "base/platform/media_type.h"
#include "base/platform/multipart.h"

namespace zolvex::platform {

namespace {

constexpr char kRedacted[] = "[REDACTED]";
constexpr size_t kMaxMultipartParts = 100;

// "_" and "-" removed, ASCII lower-cased, into `out` (reused to spare
// allocations on large documents).
void NormaliseKey(std::string_view key, std::string& out) {
  out.clear();
  for (char c : key) {
    if (c == '_' || c == '-') continue;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c);
  }
}

bool Contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

bool IsSecretKey(std::string_view normalised) { return IsNormalisedCredentialName(normalised); }

bool IsEncodedKey(std::string_view normalised) {
  return Contains(normalised, "base64") || Contains(normalised, "b64");
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ToLowerAscii(s.substr(0, prefix.size())) == prefix;
}

// A text that is itself a JSON document (a request or a header list passed
// as the text of a member) carries its credentials one escaping level
// down. Such a text is written again, compact, only when something in it
// was hidden; any other text stays exactly as it came. Each level of
// nesting doubles the escapes, so the depth is bounded by the length.
std::optional<std::string> RedactNestedJson(std::string_view s) {
  std::string_view t = TrimSpace(s);
  if (t.empty() || (t.front() != '{' && t.front() != '[' && t.front() != '"')) return std::nullopt;
  json::parse_options options;
  options.max_depth = kJsonMaxDepth;
  boost::system::error_code ec;
  json::value doc = json::parse(json::string_view(t.data(), t.size()), ec, {}, options);
  if (ec) return std::nullopt;
  json::value redacted = SanitizeAPICallJSON(doc, "");
  if (redacted == doc) return std::nullopt;
  return WriteJson(redacted);
}

void RedactString(json::value& v, bool encoded_key) {
  std::string_view s(v.get_string());
  if (s.starts_with("data:")) {
    // The media type ends at the first ";" or, in a data URI without
    // parameters, at the "," that starts the data itself.
    std::string_view rest = s.substr(5);
    std::string_view media = TrimSpace(rest.substr(0, rest.find_first_of(";,")));
    v = fmt::format("[内嵌媒体 {}，共 {} 字符]", media.empty() ? "未知类型" : media, s.size());
    return;
  }
  if (encoded_key) {
    v = fmt::format("[内嵌编码数据，共 {} 字符]", s.size());
    return;
  }
  if (std::optional<std::string> nested = RedactNestedJson(s)) {
    v = *nested;
    return;
  }
  std::string url;
  if (SanitizeAPICallURL(s, url)) v = url;
}

constexpr char kHex[] = "0123456789ABCDEF";

// The form encoding of a query component: unreserved bytes kept, a blank
// as "+", everything else as %XX.
void AppendQueryEscaped(std::string& out, std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alnum || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexDigit(s[i + 1]);
      int lo = HexDigit(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// URLs in provider payloads are often not strictly RFC 3986 (blanks,
// braces, raw UTF-8, brackets in the query); they are still URLs whose
// signatures must not reach the log. Such bytes are percent-encoded before
// the strict parse. Control characters make the text no URL at all.
std::optional<std::string> PrepareUrl(std::string_view text) {
  size_t scheme_end = text.find("://");
  size_t authority_end =
      scheme_end == std::string_view::npos ? 0 : text.find_first_of("/?#", scheme_end + 3);
  std::string out;
  out.reserve(text.size());
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return std::nullopt;
    bool bracket_outside_host = (c == '[' || c == ']') && i >= authority_end;
    if (c >= 0x80 || c == ' ' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
        c == '`' || c == '{' || c == '|' || c == '}' || bracket_outside_host) {
      out.append(text.substr(run, i - run));
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
      run = i + 1;
    }
  }
  out.append(text.substr(run));
  return out;
}

// "sig" is the signature of a shared-access storage address.
bool IsSecretQueryKey(std::string_view normalised) {
  return normalised == "key" || normalised == "sig" || Contains(normalised, "token") ||
         Contains(normalised, "signature") || Contains(normalised, "apikey");
}

// Header lists written as name/value pairs ([{"name": "Authorization",
// "value": "..."}]) keep the credential under a harmless key; the name
// member says what the value is. Keys compare without regard to case, as
// the header list reader reads them.
bool IsCredentialHeaderName(std::string_view name) {
  std::string lower = ToLowerAscii(TrimSpace(name));
  return lower == "cookie" || lower == "set-cookie" || IsCredentialName(lower);
}

void RedactNamedValue(json::object& obj) {
  const json::value* name = nullptr;
  for (const auto& kv : obj) {
    if (ToLowerAscii(std::string_view(kv.key())) == "name" && kv.value().is_string()) {
      name = &kv.value();
    }
  }
  if (name == nullptr || !IsCredentialHeaderName(std::string_view(name->get_string()))) return;
  for (auto& kv : obj) {
    if (ToLowerAscii(std::string_view(kv.key())) == "value") kv.value() = kRedacted;
  }
}

// A form-encoded body: no white space, at least one "=", and every pair's
// name made of the bytes form names are written with.
bool LooksLikeForm(std::string_view body) {
  if (body.find('=') == std::string_view::npos) return false;
  while (!body.empty()) {
    size_t amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    std::string_view name = pair.substr(0, pair.find('='));
    if (!pair.empty() && name.empty()) return false;
    for (char ch : pair) {
      auto c = static_cast<unsigned char>(ch);
      if (c <= 0x20 || c == 0x7f) return false;
    }
    for (char ch : name) {
      auto c = static_cast<unsigned char>(ch);
      bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                std::string_view("-_.~%+[]*").find(ch) != std::string_view::npos;
      if (!ok) return false;
    }
    if (amp == std::string_view::npos) break;
    body.remove_prefix(amp + 1);
  }
  return true;
}

// The pairs of a form body in their order, each kept as written unless its
// name is a credential (the value becomes the encoded "[REDACTED]") or its
// value is a URL with secrets (the redacted URL, encoded).
std::string RedactForm(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  std::string normalised;
  bool first = true;
  while (true) {
    size_t amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    if (!first) out.push_back('&');
    first = false;
    size_t eq = pair.find('=');
    std::optional<std::string> key = QueryUnescape(pair.substr(0, eq));
    std::optional<std::string> value =
        eq == std::string_view::npos ? std::nullopt : QueryUnescape(pair.substr(eq + 1));
    if (key) NormaliseKey(*key, normalised);
    std::string url;
    if (key && (IsSecretKey(normalised) || IsSecretQueryKey(normalised))) {
      out.append(pair.substr(0, eq));
      out += "=";
      AppendQueryEscaped(out, kRedacted);
    } else if (value && SanitizeAPICallURL(*value, url)) {
      out.append(pair.substr(0, eq));
      out += "=";
      AppendQueryEscaped(out, url);
    } else {
      out.append(pair);
    }
    if (amp == std::string_view::npos) break;
    body.remove_prefix(amp + 1);
  }
  return out;
}

std::string IndentedJson(const json::value& v) {
  return WriteJson(v, JsonWriteOptions{.sort_keys = true, .escape_html = true, .indent = 2});
}

}  // namespace

bool SanitizeAPICallURL(std::string_view text, std::string& out) {
  if (!StartsWithNoCase(text, "http://") && !StartsWithNoCase(text, "https://")) return false;
  // The query is taken apart here rather than by the strict parser: a pair
  // that does not decode is dropped, as a form decoder drops it, instead of
  // turning the whole URL into plain text with its signature in it.
  size_t hash = text.find('#');
  size_t question = text.substr(0, hash).find('?');
  std::string_view query;
  std::string without_query(text);
  if (question != std::string_view::npos) {
    size_t query_end = hash == std::string_view::npos ? text.size() : hash;
    query = text.substr(question + 1, query_end - question - 1);
    without_query = std::string(text.substr(0, question)) + std::string(text.substr(query_end));
  }
  std::optional<std::string> prepared = PrepareUrl(without_query);
  if (!prepared || PrepareUrl(query) == std::nullopt) return false;
  try {
    auto parsed = boost::urls::parse_uri(*prepared);
    if (!parsed) return false;
    boost::urls::url u(*parsed);
    if (u.encoded_host_and_port().empty()) return false;
    u.set_scheme(ToLowerAscii(u.scheme()));
    // "user:password@" is a credential whichever half holds it.
    if (u.has_userinfo()) u.set_userinfo(kRedacted);

    std::map<std::string, std::vector<std::string>> values;
    while (!query.empty()) {
      size_t amp = query.find('&');
      std::string_view pair = query.substr(0, amp);
      if (!pair.empty() && pair.find(';') == std::string_view::npos) {
        size_t eq = pair.find('=');
        std::optional<std::string> k = QueryUnescape(pair.substr(0, eq));
        std::optional<std::string> v =
            QueryUnescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
        if (k && v) values[*k].push_back(std::move(*v));
      }
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
    std::string encoded;
    std::string normalised;
    for (auto& [key, list] : values) {
      NormaliseKey(key, normalised);
      if (IsSecretQueryKey(normalised)) list.assign(1, kRedacted);
      for (const std::string& v : list) {
        if (!encoded.empty()) encoded.push_back('&');
        AppendQueryEscaped(encoded, key);
        encoded.push_back('=');
        AppendQueryEscaped(encoded, v);
      }
    }
    if (!encoded.empty()) u.set_encoded_query(encoded);
    out = std::string(u.buffer());
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

json::value SanitizeAPICallJSON(json::value value, std::string_view key) {
  std::string normalised;
  NormaliseKey(key, normalised);
  if (IsSecretKey(normalised)) return json::value(kRedacted);
  // Iterative, so deeply nested documents cannot exhaust the stack.
  struct Item {
    json::value* v;
    bool encoded_key;
  };
  std::vector<Item> stack{{&value, IsEncodedKey(normalised)}};
  while (!stack.empty()) {
    Item item = stack.back();
    stack.pop_back();
    json::value& v = *item.v;
    if (v.is_object()) {
      RedactNamedValue(v.get_object());
      for (auto& kv : v.get_object()) {
        NormaliseKey(std::string_view(kv.key()), normalised);
        if (IsSecretKey(normalised)) {
          kv.value() = kRedacted;
        } else {
          stack.push_back({&kv.value(), IsEncodedKey(normalised)});
        }
      }
    } else if (v.is_array()) {
      for (auto& element : v.get_array()) stack.push_back({&element, item.encoded_key});
    } else if (v.is_string()) {
      RedactString(v, item.encoded_key);
    }
  }
  return value;
}

std::string CutForLog(std::string text) {
  if (text.size() <= kLogCutBytes) return text;
  size_t full = text.size();
  text.resize(CutUtf8(text, kLogCutBytes).size());
  text += fmt::format("\n[报文已截断，原始长度 {} 字节]", full);
  return text;
}

std::string SanitizeMultipartPayload(PayloadReader& body, std::string_view boundary) {
  constexpr char kUnparsable[] = "[multipart 请求报文无法解析]";
  if (boundary.empty()) return kUnparsable;
  MultipartReader reader(body, boundary);
  json::object out;
  std::array<char, 16 * 1024> buf;
  for (size_t i = 0; i < kMaxMultipartParts; ++i) {
    Result<std::optional<MultipartPart>> next = reader.NextPart();
    if (!next) return kUnparsable;
    if (!*next) break;
    const MultipartPart& part = **next;
    std::string name = part.FormName();
    std::string file = part.FileName();
    if (!file.empty()) {
      int64_t size = 0;
      while (true) {
        Result<size_t> n = reader.ReadPart(buf.data(), buf.size());
        if (!n || *n == 0) break;
        size += static_cast<int64_t>(*n);
      }
      out[name] = json::object{
          {"fileName", file},
          {"contentType", part.Header("content-type")},
          {"size", size},
      };
      continue;
    }
    std::string text;
    while (text.size() <= kLogCutBytes) {
      size_t want = std::min(buf.size(), kLogCutBytes + 1 - text.size());
      Result<size_t> n = reader.ReadPart(buf.data(), want);
      if (!n || *n == 0) break;
      text.append(buf.data(), *n);
    }
    out[name] = SanitizeAPICallJSON(json::value(json::string(text)), name);
  }
  return CutForLog(IndentedJson(out));
}

std::string SanitizeAPICallPayload(std::string_view body, std::string_view content_type) {
  if (body.empty()) return {};
  std::string media;
  std::string boundary;
  Result<MediaType> parsed =
      content_type.empty() ? Fail("no content type") : ParseMediaType(content_type);
  if (parsed) {
    media = parsed->type;
    boundary = parsed->Param("boundary");
  } else {
    std::string sniffed = SniffContentType(body);
    media = Trim(std::string_view(sniffed).substr(0, sniffed.find(';')));
  }
  if (media == "multipart/form-data" && !boundary.empty()) {
    StringPayloadReader reader(body);
    return SanitizeMultipartPayload(reader, boundary);
  }
  if (body.size() > kLargePayloadBytes) {
    return fmt::format("[报文过大，已省略，共 {} 字节]", body.size());
  }

  // Bodies with stray invalid UTF-8 are still JSON to the log: their
  // credentials must be hidden all the same.
  json::monotonic_resource arena;
  json::parse_options options;
  options.max_depth = kJsonMaxDepth;
  options.allow_invalid_utf8 = true;
  boost::system::error_code ec;
  json::value doc = json::parse(json::string_view(body.data(), body.size()), ec, &arena, options);
  if (!ec) return CutForLog(IndentedJson(SanitizeAPICallJSON(std::move(doc), "")));

  if (media.starts_with("image/") || media.starts_with("video/") || media.starts_with("audio/") ||
      media == "application/octet-stream") {
    return fmt::format("[{} 二进制报文，共 {} 字节]", TrimSpace(media).empty() ? "未知类型" : media,
                       body.size());
  }
  if (media == "application/x-www-form-urlencoded" ||
      ((media.empty() || media == "text/plain") && LooksLikeForm(body))) {
    return CutForLog(RedactForm(body));
  }
  return CutForLog(std::string(body));
}

std::string RequestPayloadForLog(const LoggedRequest* request) {
  if (request == nullptr || !request->reopen_body) return {};
  Result<std::unique_ptr<PayloadReader>> body = request->reopen_body();
  if (!body || !*body) return {};
  Result<MediaType> type = ParseMediaType(request->content_type);
  if (type && type->type == "multipart/form-data" && !type->Param("boundary").empty()) {
    return SanitizeMultipartPayload(**body, type->Param("boundary"));
  }
  Result<std::string> bytes = ReadAtMost(**body, kLargePayloadBytes);
  if (!bytes) return {};
  if (bytes->size() > kLargePayloadBytes) {
    return fmt::format("[请求报文过大，已省略，超过 {} 字节]", kLargePayloadBytes);
  }
  return SanitizeAPICallPayload(*bytes, request->content_type);
}

}  // namespace zolvex::platform
