/*
 * Parses, writes and sniffs media types in three largely separate parts. ParseMediaType eats the
 * value from the left with the Consume helpers, which hand back the unread remainder as a view
 * into the input, and then merges extended and continued parameters over the plain ones.
 * FormatMediaType shares the token rules and picks one of three spellings for each value.
 * SniffContentType walks ordered signature tables and returns the first match, so the order of the
 * rows and of the steps between the tables decides the result.
 */
#include "base/platform/media_type.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/kernel/text.h"
#include "base/kernel/utf8.h"

namespace zolvex::platform {

namespace {

// strchr also finds the terminating NUL of its list, so '\0' has to be ruled out separately.
bool IsTSpecial(char c) { return std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr && c != '\0'; }

// '*', '%' and '\'' count as token characters, which lets a name such as filename*0* and an
// unquoted value such as utf-8''%E5 pass through ConsumeToken whole.
bool IsTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !IsTSpecial(c);
}

std::string_view TrimLeftSpace(std::string_view s) {
  std::string_view t = TrimSpace(s);
  // TrimSpace trims both ends; keep the right side as it was.
  return t.empty() ? std::string_view() : s.substr(static_cast<size_t>(t.data() - s.data()));
}

// The leading token and what follows it.
std::pair<std::string_view, std::string_view> ConsumeToken(std::string_view v) {
  size_t n = 0;
  while (n < v.size() && IsTokenChar(v[n])) ++n;
  return {v.substr(0, n), v.substr(n)};
}

// A token or a quoted string. In a quoted string a backslash escapes only a
// special character, so unescaped Windows paths ("C:\dev\a.txt") survive.
std::pair<std::optional<std::string>, std::string_view> ConsumeValue(std::string_view v) {
  // On failure the input comes back unconsumed beside nullopt. An empty quoted string is a value,
  // while an empty token is not.
  if (v.empty()) return {std::nullopt, v};
  if (v.front() != '"') {
    auto [token, rest] = ConsumeToken(v);
    if (token.empty()) return {std::nullopt, v};
    return {std::string(token), rest};
  }
  std::string out;
  for (size_t i = 1; i < v.size(); ++i) {
    char c = v[i];
    if (c == '"') return {out, v.substr(i + 1)};
    // In "q\"uote" the backslash goes and the quote stays, but in "C:\dev" the d is not special,
    // so the backslash is kept as text.
    if (c == '\\' && i + 1 < v.size() && IsTSpecial(v[i + 1])) {
      out.push_back(v[++i]);
      continue;
    }
    if (c == '\r' || c == '\n') return {std::nullopt, v};
    out.push_back(c);
  }
  // The closing quote never came.
  return {std::nullopt, v};
}

struct Param {
  std::string name;
  std::string value;
  std::string_view rest;
};

// Takes one "; name = value" group, with blanks allowed around each sign. The rest it returns
// begins right after the value, so the next call expects another semicolon there.
std::optional<Param> ConsumeParam(std::string_view v) {
  std::string_view rest = TrimLeftSpace(v);
  if (rest.empty() || rest.front() != ';') return std::nullopt;
  rest = TrimLeftSpace(rest.substr(1));
  auto [name, after_name] = ConsumeToken(rest);
  if (name.empty()) return std::nullopt;
  rest = TrimLeftSpace(after_name);
  if (rest.empty() || rest.front() != '=') return std::nullopt;
  rest = TrimLeftSpace(rest.substr(1));
  auto [value, after_value] = ConsumeValue(rest);
  if (!value) return std::nullopt;
  return Param{ToLowerAscii(name), std::move(*value), after_value};
}

// The whole text must be used up: "form-data" and "text/plain" pass, "text/" lacks a subtype, and
// "text/plain/x" leaves "/x" over.
bool CheckType(std::string_view s) {
  auto [type, rest] = ConsumeToken(s);
  if (type.empty()) return false;
  if (rest.empty()) return true;
  if (rest.front() != '/') return false;
  auto [subtype, tail] = ConsumeToken(rest.substr(1));
  return !subtype.empty() && tail.empty();
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Two digits must follow the percent sign; in "%E5" i is 0 and the last index read is 2, just
    // inside size 3.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = HexValue(s[i + 1]);
    int lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "%E5" this is 14 * 16 + 5 = 229, the byte 0xE5.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// charset'language'percent-encoded text; only UTF-8 and US-ASCII are read.
std::optional<std::string> DecodeExtended(std::string_view v) {
  // In utf-8''%E5%9B%BE the two quotes stand side by side because the language is empty; a
  // language that is present is dropped.
  size_t first = v.find('\'');
  if (first == std::string_view::npos) return std::nullopt;
  size_t second = v.find('\'', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::string charset = ToLowerAscii(v.substr(0, first));
  if (charset != "us-ascii" && charset != "utf-8") return std::nullopt;
  std::string_view encoded = v.substr(second + 1);
  if (encoded.empty()) return std::nullopt;
  return PercentDecode(encoded);
}

}  // namespace

// The name is looked up as given, and parsed names are lower-cased, so callers must pass it in
// lower case.
std::string MediaType::Param(std::string_view name) const {
  auto it = params.find(std::string(name));
  return it == params.end() ? std::string() : it->second;
}

Result<MediaType> ParseMediaType(std::string_view value) {
  size_t semi = value.find(';');
  std::string_view base = value.substr(0, semi == std::string_view::npos ? value.size() : semi);
  MediaType out;
  out.type = std::string(TrimSpace(ToLowerAscii(base)));
  if (!CheckType(out.type)) return Fail("the media type is malformed");

  // Extended ("name*") and continued ("name*0", "name*1*") parameters are
  // gathered per base name and joined after the plain ones.
  std::map<std::string, std::map<std::string, std::string>> pieces;
  // What remains is either empty or starts at the first semicolon, the form ConsumeParam needs.
  std::string_view rest = value.substr(base.size());
  while (!rest.empty()) {
    rest = TrimLeftSpace(rest);
    if (rest.empty()) break;
    std::optional<Param> p = ConsumeParam(rest);
    if (!p) {
      if (TrimSpace(rest) == ";") break;  // a trailing semicolon
      return Fail("a parameter of the media type is malformed");
    }
    size_t star = p->name.find('*');
    // The pieces keep their full names as keys: filename*0* is stored under "filename*0*" within
    // the group "filename".
    auto& table = star == std::string::npos ? out.params : pieces[p->name.substr(0, star)];
    auto [it, inserted] = table.emplace(p->name, p->value);
    // Repeating a parameter with the same value is tolerated, so "a=1; a=1" parses and "a=1; a=2"
    // fails.
    if (!inserted && it->second != p->value)
      return Fail("a parameter of the media type is given twice with different values");
    rest = p->rest;
  }
  for (auto& [name, parts] : pieces) {
    // A single name* form outranks numbered pieces, which are then not looked at. If it cannot be
    // decoded, a plain parameter of the same name keeps its value.
    if (auto single = parts.find(name + "*"); single != parts.end()) {
      if (auto decoded = DecodeExtended(single->second)) out.params[name] = std::move(*decoded);
      continue;
    }
    std::string joined;
    bool any = false;
    // Numbers are tried upwards from 0 and the first gap ends the join, so with pieces 0, 1 and 3
    // the last is ignored.
    for (int n = 0;; ++n) {
      std::string simple = name + "*" + std::to_string(n);
      if (auto it = parts.find(simple); it != parts.end()) {
        any = true;
        joined += it->second;
        continue;
      }
      auto it = parts.find(simple + "*");
      if (it == parts.end()) break;
      any = true;
      // Only piece 0 carries the charset and language. For filename*0*=utf-8''%E5%9B%BE;
      // filename*1=.png, n = 0 gives the decoded character, n = 1 adds ".png" as it stands, and n
      // = 2 ends the loop.
      std::optional<std::string> decoded =
          n == 0 ? DecodeExtended(it->second) : PercentDecode(it->second);
      if (decoded) joined += *decoded;
    }
    // Replaces a plain parameter of the same name, so clients can send a simple fallback beside
    // the encoded name.
    if (any) out.params[name] = std::move(joined);
  }
  return out;
}

namespace {

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar);
}

// The attribute characters of RFC 5987, which an extended value keeps as
// they are.
bool IsAttrChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::strchr("!#$&+-.^_`|~", c) != nullptr;
}

void AppendParam(std::string& out, std::string_view name, std::string_view value) {
  out += "; ";
  // An empty value is not a token; it falls through to the quoted branch, where all_of holds for
  // no characters, and is written as name="".
  if (IsToken(value)) {
    out.append(name).append("=").append(value);
    return;
  }
  bool printable = std::all_of(value.begin(), value.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7f;
  });
  if (printable) {
    out.append(name).append("=\"");
    for (char c : value) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
    return;
  }
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  out.append(name).append("*=utf-8''");
  for (char c : value) {
    // IsAttrChar would accept NUL through strchr, so NUL is tested first and ends up as %00.
    if (c != '\0' && IsAttrChar(c)) {
      out.push_back(c);
      continue;
    }
    auto u = static_cast<unsigned char>(c);
    out.push_back('%');
    // High half first: 0xE5 becomes 'E' (14) and then '5'.
    out.push_back(kUpperHex[u >> 4]);
    out.push_back(kUpperHex[u & 0xf]);
  }
}

}  // namespace

std::string FormatMediaType(std::string_view type,
                            const std::map<std::string, std::string>& params) {
  std::string out = ToLowerAscii(type);
  if (!CheckType(out)) return "";
  // The values are views into params, which outlives this map; only the lower-cased names are
  // copied.
  std::map<std::string, std::string_view> sorted;
  for (const auto& [name, value] : params) {
    std::string lower = ToLowerAscii(name);
    // A failed emplace means that two names became equal once lower-cased.
    if (!IsToken(lower) || !sorted.emplace(std::move(lower), value).second) return "";
  }
  for (const auto& [name, value] : sorted) AppendParam(out, name, value);
  return out;
}

namespace {

bool IsWhitespaceByte(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// Tab, line feed, form feed, carriage return and escape (0x1b) are left out, and so are bytes from
// 0x7f up, so UTF-8 text is not taken for binary.
bool IsBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

std::string_view SkipWhitespace(std::string_view data) {
  size_t i = 0;
  while (i < data.size() && IsWhitespaceByte(static_cast<unsigned char>(data[i]))) ++i;
  return data.substr(i);
}

// A pattern under a mask; zero mask bytes match anything.
struct Masked {
  std::string_view mask;
  std::string_view pattern;
  bool skip_ws;
  const char* type;
};

bool MatchMasked(std::string_view data, const Masked& m) {
  if (m.skip_ws) data = SkipWhitespace(data);
  if (data.size() < m.pattern.size()) return false;
  for (size_t i = 0; i < m.pattern.size(); ++i) {
    // A masked-out data byte becomes 0, so the pattern must hold 0 wherever the mask does, and the
    // mask must be as long as the pattern. Masked-out bytes still count towards the length that
    // the data must have.
    if ((data[i] & m.mask[i]) != m.pattern[i]) return false;
  }
  return true;
}

// An HTML tag start, case-insensitive, followed by a blank or ">".
bool MatchHtml(std::string_view data, std::string_view tag) {
  data = SkipWhitespace(data);
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    char d = data[i];
    // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48). This is done only under a capital in the
    // tag, so '<', '!' and digits must match exactly.
    if (tag[i] >= 'A' && tag[i] <= 'Z') d = static_cast<char>(d & 0xDF);
    if (d != tag[i]) return false;
  }
  char next = data[tag.size()];
  return next == ' ' || next == '>';
}

bool MatchMp4(std::string_view data) {
  if (data.size() < 12) return false;
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(data[i])); };
  // The first four bytes are the length of the box, most significant byte first. The box must lie
  // wholly within the data given, which also keeps the reads in the loop below in range.
  uint32_t box = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  if (data.size() < box || box % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // Brands are four bytes each, starting at offset 8. With "isom" there, the next ones compared
  // are at 16, 20 and so on, and one beginning with "mp4" is enough.
  for (size_t st = 8; st + 3 <= box; st += 4) {
    if (st == 12) continue;  // the major brand's version
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

using namespace std::string_view_literals;

// Letters must be capitals here, because MatchHtml folds the data only where the tag has a
// capital.
constexpr std::string_view kHtmlTags[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD",  "<SCRIPT", "<IFRAME", "<H1",   "<DIV", "<FONT",
    "<TABLE",         "<A",    "<STYLE", "<TITLE",  "<B",      "<BODY", "<BR",  "<P",
    "<!--",
};

// The sv suffix keeps the embedded zero bytes in the length. Some literals are split after \x00
// because a following 'A' would be read as another hex digit.
const Masked kBeforeMp4[] = {
    {"\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, true, "text/xml; charset=utf-8"},
    {"\xFF\xFF\xFF\xFF\xFF"sv, "%PDF-"sv, false, "application/pdf"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "%!PS-Adobe-"sv, false,
     "application/postscript"},
    {"\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, false, "text/plain; charset=utf-16be"},
    {"\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, false, "text/plain; charset=utf-16le"},
    {"\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, false, "text/plain; charset=utf-8"},
    {"\xFF\xFF\xFF\xFF"sv, "\x00\x00\x01\x00"sv, false, "image/x-icon"},
    {"\xFF\xFF\xFF\xFF"sv, "\x00\x00\x02\x00"sv, false, "image/x-icon"},
    {"\xFF\xFF"sv, "BM"sv, false, "image/bmp"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF"sv, "GIF87a"sv, false, "image/gif"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF"sv, "GIF89a"sv, false, "image/gif"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv,
     false, "image/webp"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "\x89PNG\x0D\x0A\x1A\x0A"sv, false, "image/png"},
    {"\xFF\xFF\xFF"sv, "\xFF\xD8\xFF"sv, false, "image/jpeg"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "FORM\x00\x00\x00\x00"
     "AIFF"sv,
     false, "audio/aiff"},
    {"\xFF\xFF\xFF"sv, "ID3"sv, false, "audio/mpeg"},
    {"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, false, "application/ogg"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, false, "audio/midi"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "RIFF\x00\x00\x00\x00"
     "AVI "sv,
     false, "video/avi"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, false,
     "audio/wave"},
};

// The WebM row must stay at index 0: SniffContentType tests for Embedded OpenType just before it
// reaches index 1.
const Masked kAfterMp4[] = {
    {"\xFF\xFF\xFF\xFF"sv, "\x1A\x45\xDF\xA3"sv, false, "video/webm"},
    {"\xFF\xFF\xFF\xFF"sv, "\x00\x01\x00\x00"sv, false, "font/ttf"},
    {"\xFF\xFF\xFF\xFF"sv, "OTTO"sv, false, "font/otf"},
    {"\xFF\xFF\xFF\xFF"sv, "ttcf"sv, false, "font/collection"},
    {"\xFF\xFF\xFF\xFF"sv, "wOFF"sv, false, "font/woff"},
    {"\xFF\xFF\xFF\xFF"sv, "wOF2"sv, false, "font/woff2"},
    {"\xFF\xFF\xFF"sv, "\x1F\x8B\x08"sv, false, "application/x-gzip"},
    {"\xFF\xFF\xFF\xFF"sv, "PK\x03\x04"sv, false, "application/zip"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "Rar!\x1A\x07\x00"sv, false, "application/x-rar-compressed"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "Rar!\x1A\x07\x01\x00"sv, false,
     "application/x-rar-compressed"},
    {"\xFF\xFF\xFF\xFF"sv, "\x00\x61\x73\x6D"sv, false, "application/wasm"},
};

}  // namespace

std::string SniffContentType(std::string_view body) {
  std::string_view data = body.substr(0, std::min<size_t>(body.size(), 512));
  // Tags come first and tolerate leading blanks, as does the XML row; the other signatures must
  // start at byte 0.
  for (std::string_view tag : kHtmlTags) {
    if (MatchHtml(data, tag)) return "text/html; charset=utf-8";
  }
  for (const Masked& m : kBeforeMp4) {
    if (MatchMasked(data, m)) return m.type;
  }
  if (MatchMp4(data)) return "video/mp4";
  for (size_t i = 0; i < std::size(kAfterMp4); ++i) {
    // Embedded OpenType (34 bytes of anything, then "LP") ranks after WebM.
    if (i == 1 && data.size() >= 36 && data.substr(34, 2) == "LP") {
      return "application/vnd.ms-fontobject";
    }
    if (MatchMasked(data, kAfterMp4[i])) return kAfterMp4[i].type;
  }
  // Nothing matched, so one binary byte among the sampled ones decides. An empty body has none and
  // counts as text.
  bool binary = std::any_of(data.begin(), data.end(),
                            [](char c) { return IsBinaryByte(static_cast<unsigned char>(c)); });
  return binary ? "application/octet-stream" : "text/plain; charset=utf-8";
}

}  // namespace zolvex::platform
