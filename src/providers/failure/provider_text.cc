#include "providers/failure/provider_text.h"

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>

#include "base/kernel/html_text.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/kernel/utf8.h"
#include "providers/failure/patterns.h"
#include "providers/failure/prepared.h"
#include "providers/failure/text_util.h"

namespace zolvex::failure {

using namespace std::string_view_literals;
namespace {

std::string_view PlainOf(std::string_view text) { return text; }
std::string_view PlainOf(const FoldedText& text) { return text.text(); }

std::optional<int64_t> ParseDecimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  const char* begin = s.data();
  if (*begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<FailureCategory> CategoryOfStatusNumber(int64_t n) {
  // Any number past the three-digit range reads as the server error it
  // would be; below zero as nothing known.
  return CategoryForHttpStatus(static_cast<int>(std::clamp<int64_t>(n, -1, 1000)));
}

std::string Allowlisted(const json::value* v) {
  if (v == nullptr) return {};
  switch (v->kind()) {
    case json::kind::string:
      return TrimQuick(std::string_view(v->get_string()));
    case json::kind::int64:
      return v->get_int64() == 0 ? std::string() : std::to_string(v->get_int64());
    case json::kind::uint64:
      return v->get_uint64() == 0 ? std::string() : std::to_string(v->get_uint64());
    case json::kind::double_: {
      double d = v->get_double();
      if (d == 0 || !std::isfinite(d)) return {};
      if (d == std::trunc(d) && d >= -9.2233720368547758e18 && d < 9.2233720368547758e18) {
        return std::to_string(static_cast<int64_t>(d));
      }
      return TrimQuick(FormatGeneralDouble(d));
    }
    default:
      return {};
  }
}

// The members Walk reads, in the order it prefers them.
enum Member {
  kCode,
  kType,
  kStatus,
  kMessage,
  kMsg,
  kDetail,
  kParam,
  kParameter,
  kRequestID,
  kRequestIDCamel,
  kRequestIDDash,
  kTaskID,
  kTaskIDCamel,
  kError,
  kData,
  kOutput,
  kPromptFeedback,
  kMembers,
};
constexpr std::string_view kMemberNames[kMembers] = {
    "code",   "type",      "status",     "message",   "msg",           "detail",
    "param",  "parameter", "request_id", "requestId", "request-id",    "task_id",
    "taskId", "error",     "data",       "output",    "promptFeedback"};

// Each level of a reply is asked for a score of members: one pass over its
// own members finds them all, where a lookup for each would read the
// object a score of times.
struct Members {
  const json::value* at[kMembers] = {};

  explicit Members(const json::object& o) {
    for (const json::key_value_pair& kv : o) {
      const std::string_view key(kv.key().data(), kv.key().size());
      for (int m = 0; m < kMembers; ++m) {
        // Most keys are none of these, and differ in length or first byte.
        const std::string_view name = kMemberNames[m];
        if (key.size() == name.size() && key[0] == name[0] && key == name) {
          // A lookup finds the first of equal keys.
          if (at[m] == nullptr) at[m] = &kv.value();
          break;
        }
      }
    }
  }
  std::string First(std::initializer_list<Member> ms) const {
    for (Member m : ms) {
      std::string s = Allowlisted(at[m]);
      if (!s.empty()) return s;
    }
    return {};
  }
};

// Takes each field `from` holds; request_id and task_id only where `into`
// has none, when `keep_ids`.
void MergeOver(ProviderFields& into, ProviderFields&& from, bool keep_ids = false) {
  auto take = [](std::string& dst, std::string& src) {
    if (!src.empty()) dst = std::move(src);
  };
  take(into.code, from.code);
  take(into.type, from.type);
  take(into.status, from.status);
  take(into.message, from.message);
  take(into.param, from.param);
  if (!keep_ids || into.request_id.empty()) take(into.request_id, from.request_id);
  if (!keep_ids || into.task_id.empty()) take(into.task_id, from.task_id);
}

ProviderFields Walk(const json::object& o, int depth, CodeBook& book) {
  ProviderFields f;
  if (depth > 5) return f;
  const Members m(o);
  f.code = Allowlisted(m.at[kCode]);
  f.type = Allowlisted(m.at[kType]);
  f.status = Allowlisted(m.at[kStatus]);
  f.message = m.First({kMessage, kMsg, kDetail});
  f.param = m.First({kParam, kParameter});
  f.request_id = m.First({kRequestID, kRequestIDCamel, kRequestIDDash});
  f.task_id = m.First({kTaskID, kTaskIDCamel});
  for (Member key : {kError, kData, kOutput}) {
    const json::value* v = m.at[key];
    if (v != nullptr && v->is_object()) MergeOver(f, Walk(v->get_object(), depth + 1, book));
  }
  if (const json::value* fb = m.at[kPromptFeedback]; fb != nullptr && fb->is_object()) {
    std::string reason = Allowlisted(JsonFind(fb->get_object(), "blockReason"));
    if (!reason.empty()) {
      if (f.code.empty()) f.code = reason;
      if (f.message.empty()) f.message = "blocked by content safety policy";
    }
  }
  std::optional<FailureCategory> category;
  for (const std::string* c : {&f.code, &f.type, &f.status}) {
    category = book.Of(*c).category;
    if (category) break;
  }
  if (!category) {
    for (const std::string* s : {&f.code, &f.type}) {
      std::optional<int64_t> n = ParseDecimal(*s);
      if (!n || *n == 0) continue;
      category = CategoryOfStatusNumber(*n);
      break;
    }
  }
  if (book.Of(f.code).generic &&
      (!category || *category == "invalid_params" || *category == "unknown") &&
      Begins(f.message, "{")) {
    if (Result<json::object> inner = ParseJsonObject(f.message)) {
      ProviderFields nested = Walk(*inner, depth + 1, book);
      if (!nested.code.empty() || !nested.message.empty()) {
        MergeOver(f, std::move(nested), /*keep_ids=*/true);
      }
    }
  }
  return f;
}

// The starts of the slices that may be one object running to the end of the
// text: a "{" whose matching close, by a scan that honours JSON strings, is
// the text's last character. Trying only these keeps the search linear where
// trying every "{" would parse the rest of the text once per brace.
//
// A scan from a brace is determined by its lexical state (outside a string,
// inside one, after a backslash in one); two scans in the same state at the
// same place go on alike, so at most three are alive at once. Each carries
// the candidates that started on it, by the depth before their brace, in
// ascending order; a candidate drops out when the depth falls back to its
// own before the last character.
std::vector<size_t> ObjectStarts(std::string_view text) {
  enum class Lex { kOut, kIn, kEscape };
  struct Candidate {
    int64_t depth;  // depth before its "{"
    size_t pos;
  };
  struct Scan {
    Lex lex = Lex::kOut;
    int64_t depth = 0;
    std::vector<Candidate> candidates;
  };
  std::vector<Scan> scans;
  const size_t last = text.size() - 1;
  for (size_t k = 0; k < text.size(); ++k) {
    const char c = text[k];
    if (c == '{') {
      Scan* out = nullptr;
      for (Scan& s : scans) {
        if (s.lex == Lex::kOut) out = &s;
      }
      if (out == nullptr) out = &scans.emplace_back();
      out->candidates.push_back({out->depth, k});
    }
    for (Scan& s : scans) {
      switch (s.lex) {
        case Lex::kOut:
          if (c == '"') {
            s.lex = Lex::kIn;
          } else if (c == '{' || c == '[') {
            ++s.depth;
          } else if (c == '}' || c == ']') {
            --s.depth;
            // Closed before the end: these cannot run to the last character.
            auto& cs = s.candidates;
            while (!cs.empty() &&
                   (k < last ? cs.back().depth >= s.depth : cs.back().depth > s.depth)) {
              cs.pop_back();
            }
          }
          break;
        case Lex::kIn:
          if (c == '\\') {
            s.lex = Lex::kEscape;
          } else if (c == '"') {
            s.lex = Lex::kOut;
          }
          break;
        case Lex::kEscape:
          s.lex = Lex::kIn;
          break;
      }
    }
    // Scans that met in one state go on as one; the later one's candidates
    // move over with their depths taken into the surviving scan's count.
    for (size_t a = 0; a < scans.size(); ++a) {
      for (size_t b = a + 1; b < scans.size();) {
        if (scans[b].lex != scans[a].lex) {
          ++b;
          continue;
        }
        const int64_t shift = scans[a].depth - scans[b].depth;
        std::vector<Candidate> merged;
        merged.reserve(scans[a].candidates.size() + scans[b].candidates.size());
        for (Candidate cand : scans[b].candidates) {
          cand.depth += shift;
          merged.push_back(cand);
        }
        std::vector<Candidate> all;
        std::merge(scans[a].candidates.begin(), scans[a].candidates.end(), merged.begin(),
                   merged.end(), std::back_inserter(all),
                   [](const Candidate& x, const Candidate& y) { return x.depth < y.depth; });
        scans[a].candidates = std::move(all);
        scans.erase(scans.begin() + static_cast<std::ptrdiff_t>(b));
      }
    }
  }
  std::vector<size_t> starts;
  for (const Scan& s : scans) {
    if (s.lex != Lex::kOut) continue;
    for (const Candidate& cand : s.candidates) {
      if (cand.depth == s.depth) starts.push_back(cand.pos);
    }
  }
  std::sort(starts.begin(), starts.end());
  return starts;
}

// Whether the "{" at the start of the text is one of ObjectStarts: a scan
// that honours strings comes back to the depth before it only at the last
// character.
bool ClosesAtLastCharacter(std::string_view text) {
  if (!text.starts_with('{')) return false;
  const size_t n = text.size();
  int64_t depth = 0;
  size_t k = 0;
  while (k < n) {
    const char c = text[k];
    if (c == '"') {
      // Inside a string only its closing quote matters: the first quote
      // after an even run of backslashes (each takes the byte after it
      // along).
      const size_t open = ++k;
      for (;;) {
        k = text.find('"', k);
        if (k == std::string_view::npos) return false;
        size_t run = 0;
        while (k - run > open && text[k - run - 1] == '\\') ++run;
        if (run % 2 == 0) break;
        ++k;
      }
      ++k;
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth <= 0 && k + 1 < n) {
      return false;
    }
    ++k;
  }
  return depth == 0;
}

// Where a reply's object lives while its fields are read: a buffer on the
// caller's stack, which holds a whole error reply, and the heap past it.
// The object is read once and dropped, so nothing in it is freed one by
// one; each attempt at a slice starts the buffer afresh, so slices that
// fail to parse leave nothing behind.
class ReplyArena {
 public:
  ReplyArena() = default;
  ReplyArena(const ReplyArena&) = delete;
  ReplyArena& operator=(const ReplyArena&) = delete;

  // The slice parsed as one object (as ParseJsonObject parses it) into a
  // fresh buffer; an earlier slice's object must be gone.
  std::optional<json::object> Parse(std::string_view slice) {
    resource_.reset();
    json::storage_ptr sp(&resource_.emplace(buffer_, sizeof buffer_));
    json::parse_options options;
    options.max_depth = kJsonMaxDepth;
    boost::system::error_code ec;
    json::value v = json::parse(json::string_view(slice.data(), slice.size()), ec, sp, options);
    if (ec || !v.is_object()) return std::nullopt;
    return std::move(v.get_object());
  }

 private:
  alignas(std::max_align_t) unsigned char buffer_[4096];
  std::optional<json::monotonic_resource> resource_;
};

// The one object that ends the text: the whole text, else the slice from the
// first "{" that parses to the end.
std::optional<json::object> TrailingObject(std::string_view text, ReplyArena& arena) {
  if (!text.ends_with('}')) return std::nullopt;
  // Most bodies are one object, or a gateway's words before one: the slice
  // from the first "{" is then the first of ObjectStarts (no scan starts
  // before it), and one plain scan tells so without the bookkeeping of
  // every brace.
  const size_t first = text.find('{');
  if (first == std::string_view::npos) return std::nullopt;
  const bool closes = ClosesAtLastCharacter(text.substr(first));
  if (closes) {
    if (std::optional<json::object> o = arena.Parse(text.substr(first))) return o;
  }
  for (size_t pos : ObjectStarts(text)) {
    if (closes && pos == first) continue;
    if (std::optional<json::object> o = arena.Parse(text.substr(pos))) return o;
  }
  return std::nullopt;
}

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool HttpMethodPrecedes(std::string_view text, size_t p) {
  size_t i = p;
  while (i > 0 && (text[i - 1] == ' ' || text[i - 1] == '\t')) --i;
  if (i == p) return false;
  size_t end = i;
  while (i > 0 && IsAsciiLetter(text[i - 1])) --i;
  if (i == end) return false;
  if (i > 0 && std::string_view(" \t\r\n\"'([").find(text[i - 1]) == std::string_view::npos) {
    return false;
  }
  std::string word = ToUpperAscii(text.substr(i, end - i));
  for (std::string_view m : {"GET", "PUT", "HEAD", "POST", "PATCH", "DELETE", "OPTIONS"}) {
    if (word == m) return true;
  }
  return false;
}

// The next valid path match at or after `from`: its start and length.
template <class Text>
bool NextLocalPath(const Text& folded, size_t from, size_t* start, size_t* len) {
  std::string_view text = PlainOf(folded);
  Groups g;
  while (from <= text.size() && FindGroups(Pat().local_path_scan, folded, &g, from)) {
    size_t p = static_cast<size_t>(g[0].data() - text.data());
    bool valid = true;
    if (g[2].data() != nullptr) {
      valid = p == 0 || !IsAsciiLetter(text[p - 1]);
    } else if (g[4].data() != nullptr) {
      if (p > 0) {
        char c = text[p - 1];
        if (IsAsciiLetter(c) || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-') {
          valid = false;
        }
      }
      if (valid && Matches(Pat().safe_app_api_route, g[0]) && HttpMethodPrecedes(text, p)) {
        valid = false;
      }
    }
    if (valid) {
      *start = p;
      *len = g[0].size();
      return true;
    }
    from = p + 1;
  }
  return false;
}

template <class Text>
std::string RedactPaths(const Text& folded, std::string_view placeholder) {
  std::string_view text = PlainOf(folded);
  std::string out;
  size_t pos = 0, start = 0, len = 0;
  while (NextLocalPath(folded, pos, &start, &len)) {
    out.append(text.substr(pos, start - pos));
    out.append(placeholder);
    pos = start + len;
  }
  if (pos == 0) return std::string(text);
  out.append(text.substr(pos));
  return out;
}

// A character from U+4000 on, outside the surrogates, is no space.
bool IsWideCharacterAt(const unsigned char* p, size_t n, size_t k) {
  auto continuation = [&](size_t at) { return at < n && (p[at] & 0xC0) == 0x80; };
  const unsigned char c = p[k];
  return ((c >= 0xE4 && c <= 0xEC) || c == 0xEE || c == 0xEF) && continuation(k + 1) &&
         continuation(k + 2);
}

// Whether collapsing white space leaves s as it is: visible ASCII and
// characters from U+4000 on, with single blanks between them. Most
// messages are so, and this look costs a fraction of the rewrite.
bool SpacedOnce(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  bool after_blank = true;  // a blank at the start would go
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c > ' ' && c < 0x80) {
      after_blank = false;
      ++i;
    } else if (c == ' ' && !after_blank) {
      after_blank = true;
      ++i;
    } else if (c >= 0x80 && IsWideCharacterAt(p, n, i)) {
      after_blank = false;
      i += 3;
    } else {
      return false;
    }
  }
  return n == 0 || !after_blank;
}

// Runs of white space as one blank, none at either end, in one pass that
// writes each kept byte once. Bytes past ASCII are decoded only where they
// may begin a space.
std::string CollapseSpace(std::string_view s) {
  if (SpacedOnce(s)) return std::string(s);
  std::string out(s.size(), '\0');
  char* o = out.data();
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t w = 0;
  bool pending = false;
  auto keep = [&](size_t at, size_t len) {
    if (pending && w > 0) o[w++] = ' ';
    pending = false;
    for (size_t k = 0; k < len; ++k) o[w++] = static_cast<char>(p[at + k]);
  };
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      if (c == ' ' || (c >= '\t' && c <= '\r')) {
        pending = true;
      } else {
        keep(i, 1);
      }
      ++i;
      continue;
    }
    if (IsWideCharacterAt(p, n, i)) {
      keep(i, 3);
      i += 3;
      continue;
    }
    size_t len = 1;
    const int32_t r = DecodeRune(s, i, len);
    if (r >= 0 && IsUnicodeSpace(r)) {
      pending = true;
    } else {
      keep(i, len);
    }
    i += len;
  }
  out.resize(w);
  return out;
}

// Whether the sanitised form of `text` could hold an embedded request id,
// decided on the raw text so that most messages skip the sanitising. Without
// a "&" (a character reference) the sanitiser only removes spans, puts
// bracketed placeholders in place of spans and folds white space; none of
// that makes a colon or a "号"/"號", and no removal joins two ASCII letters:
// a removed span starts at a word boundary before a letter, or ends before
// white space, a quote or an angle bracket, which stays. The one exception
// is the long s (U+017F), which the case-blind patterns read as "s" (also
// in "request") and which may start a removed secret right after a letter.
// So, short of those two, the label ("request" and "id" in any ASCII case,
// or the last character of a Chinese label) and a colon are in the raw
// text.
bool MayHoldEmbeddedRequestID(std::string_view text) {
  if (ContainsAny(text, {"&", "\u017f"})) return true;
  if (!ContainsAny(text, {":", "："})) return false;
  if (ContainsAny(text, {"号", "號"})) return true;
  return ContainsFolded(text, "request") && ContainsFolded(text, "id");
}

bool MayHoldEmbeddedRequestID(const FoldedText& folded) {
  std::string_view text = folded.text();
  // The fold has noted whether a long s is there.
  if (Contains(text, "&") || (folded.folds_into_ascii() && Contains(text, "\u017f"))) return true;
  if (!ContainsAny(text, {":", "："})) return false;
  if (ContainsAny(text, {"号", "號"})) return true;
  return Contains(folded.lower(), "request") && Contains(folded.lower(), "id");
}

template <class Text>
std::string RequestIDIn(const Text& message) {
  if (!MayHoldEmbeddedRequestID(message)) return {};
  std::string clean = SanitizeProviderText(PlainOf(message));
  Groups g;
  if (!FindGroups(Pat().embedded_request_id, clean, &g)) return {};
  return SanitizeDebugID(g[1]);
}

// The text of the sanitising steps: each pattern reads it as the step
// before left it, and it is folded again only after a step that changed it.
// It may begin as a text someone else folded.
class Rewriter {
 public:
  explicit Rewriter(std::string text) : text_(std::move(text)) { current_ = &own_.emplace(text_); }
  explicit Rewriter(const FoldedText& borrowed) : borrowed_(true), current_(&borrowed) {}
  const FoldedText& folded() const { return *current_; }
  // Whether the text is still the one borrowed: no step changed it.
  bool untouched() const { return borrowed_ && !own_; }
  std::string_view text() const { return current_->text(); }
  void Replace(const Rx& rx, std::string_view replacement) {
    if (!rx.MayMatch(*current_)) return;
    Set(ReplaceAll(rx, *current_, replacement));
  }
  void Set(std::string next) {
    if (next == text()) return;
    own_.reset();
    text_ = std::move(next);
    current_ = &own_.emplace(text_);
  }

 private:
  std::string text_;
  std::optional<FoldedText> own_;
  bool borrowed_ = false;
  const FoldedText* current_ = nullptr;
};

// `untouched`, when given, tells whether the steps that remove or hide
// spans left a borrowed text as it was.
std::string SanitizeRewritten(Rewriter& s, bool* untouched = nullptr) {
  if (untouched != nullptr) *untouched = false;
  if (s.text().empty() || IsHtmlBody(s.text())) return {};
  s.Replace(Pat().url, "");
  s.Replace(Pat().http_verb_quote_artifact, "");
  s.Replace(Pat().signed_query, "");
  s.Replace(Pat().credential_header, "[已隐藏]");
  s.Replace(Pat().secret, "");
  s.Replace(Pat().prompt_echo, "[已隐藏]");
  if (Pat().local_path_scan.MayMatch(s.folded())) s.Set(RedactPaths(s.folded(), "[路径已隐藏]"));
  if (untouched != nullptr) *untouched = s.untouched();
  std::string out = CollapseSpace(s.text());
  if (out.empty() || out.starts_with('{') || out.starts_with('<')) return {};
  if (out.size() > 240 && RuneCount(out) > 240) out = FirstRunes(out, 240);
  return out;
}

}  // namespace

int ExtractExplicitHTTPStatus(std::string_view text) {
  for (const Rx* rx : {&Pat().http_status, &Pat().wrapped_http_status}) {
    Groups g;
    if (!FindGroups(*rx, text, &g)) continue;
    std::optional<int64_t> n = ParseDecimal(g[1]);
    if (n && *n >= 400 && *n <= 599) return static_cast<int>(*n);
  }
  return 0;
}

int ExtractExplicitHTTPStatus(const FoldedText& text) {
  for (const Rx* rx : {&Pat().http_status, &Pat().wrapped_http_status}) {
    Groups g;
    if (!FindGroups(*rx, text, &g)) continue;
    std::optional<int64_t> n = ParseDecimal(g[1]);
    if (n && *n >= 400 && *n <= 599) return static_cast<int>(*n);
  }
  return 0;
}

std::pair<std::string, std::string> StripGatewayRequestIDSuffix(std::string_view text) {
  Groups g;
  if (!FindGatewaySuffix(text, &g)) return {std::string(text), {}};
  size_t start = static_cast<size_t>(g[0].data() - text.data());
  return {TrimQuick(text.substr(0, start)), SanitizeDebugID(g[1])};
}

std::string RequestIDFromMessage(std::string_view message) { return RequestIDIn(message); }

std::string RequestIDFromMessage(const FoldedText& message) { return RequestIDIn(message); }

ProviderFields ExtractProviderFields(std::string_view raw) {
  const PreparedText text(raw);
  CodeBook book;
  return ExtractProviderFields(text, book);
}

ProviderFields ExtractProviderFields(const PreparedText& prepared, CodeBook& book) {
  std::string_view text = prepared.text();
  if (text.empty() || text.size() > kMaxProviderFieldsText) return {};
  std::string gateway_id;
  if (const Groups* g = prepared.gateway_suffix()) {
    size_t start = static_cast<size_t>((*g)[0].data() - text.data());
    gateway_id = SanitizeDebugID((*g)[1]);
    text = TrimSpaceQuick(text.substr(0, start));
  }
  ReplyArena arena;
  std::optional<json::object> object = TrailingObject(text, arena);
  if (!object) return {};
  ProviderFields f = Walk(*object, 0, book);
  f.found = true;
  if (f.request_id.empty()) f.request_id = std::move(gateway_id);
  if (f.request_id.empty()) f.request_id = RequestIDFromMessage(f.message);
  return f;
}

std::string SanitizeProviderText(std::string_view text) {
  // A text without "&" holds no character reference: it stays as trimmed.
  std::string_view trimmed = TrimSpaceQuick(text);
  Rewriter s(Contains(trimmed, "&") ? TrimQuick(UnescapeHtml(trimmed)) : std::string(trimmed));
  return SanitizeRewritten(s);
}

std::string SanitizeProviderText(const FoldedText& text) {
  return SanitizeProviderText(text, nullptr);
}

std::string SanitizeProviderText(const FoldedText& text, bool* untouched) {
  std::string_view trimmed = TrimSpaceQuick(text.text());
  if (trimmed.size() != text.text().size() || Contains(trimmed, "&")) {
    if (untouched != nullptr) *untouched = false;
    return SanitizeProviderText(text.text());
  }
  // Trimmed already and without references: the steps start from its fold.
  Rewriter s(text);
  return SanitizeRewritten(s, untouched);
}

bool HasLocalPath(std::string_view text) {
  size_t start = 0, len = 0;
  return NextLocalPath(text, 0, &start, &len);
}

bool HasLocalPath(const FoldedText& text) {
  size_t start = 0, len = 0;
  return NextLocalPath(text, 0, &start, &len);
}

std::string RedactLocalPaths(std::string_view text, std::string_view placeholder) {
  return RedactPaths(text, placeholder);
}

}  // namespace zolvex::failure

namespace zolvex::failure {

std::string DiagnosticSummary(std::string_view text) {
  if (TrimQuick(text).starts_with('[')) return {};
  return SanitizeProviderText(text);
}

FailureCategory CategoryForHttpStatus(int status) {
  switch (status) {
    case 400:
    case 409:
    case 422:
      return "invalid_params";
    case 401:
      return "auth";
    case 402:
      return "quota_unknown";
    case 403:
      return "permission";
    case 404:
    case 405:
    case 501:
      return "model_missing";
    case 408:
    case 504:
    case 524:
      return "timeout";
    case 413:
      return "input_too_large";
    case 429:
      return "throttled";
    default:
      return status >= 500 ? "provider_unavailable" : "unknown";
  }
}

}  // namespace zolvex::failure
