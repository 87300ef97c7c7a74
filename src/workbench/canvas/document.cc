#include "workbench/canvas/document.h"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <cstring>
#include <vector>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/json_writer.h"
#include "base/kernel/text.h"
#include "base/kernel/time_text.h"
#include "workbench/canvas/errors.h"

namespace zolvex::canvas {
namespace {

using boost::system::error_code;

constexpr size_t kMaxDepth = kJsonMaxDepth;

// Accepts everything: the parser alone decides validity.
struct ValidatingHandler {
  static constexpr size_t max_object_size = size_t(-1);
  static constexpr size_t max_array_size = size_t(-1);
  static constexpr size_t max_key_size = size_t(-1);
  static constexpr size_t max_string_size = size_t(-1);
  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) { return true; }
  bool on_object_end(size_t, error_code&) { return true; }
  bool on_array_begin(error_code&) { return true; }
  bool on_array_end(size_t, error_code&) { return true; }
  bool on_key_part(std::string_view, size_t, error_code&) { return true; }
  bool on_key(std::string_view, size_t, error_code&) { return true; }
  bool on_string_part(std::string_view, size_t, error_code&) { return true; }
  bool on_string(std::string_view, size_t, error_code&) { return true; }
  bool on_number_part(std::string_view, error_code&) { return true; }
  bool on_int64(int64_t, std::string_view, error_code&) { return true; }
  bool on_uint64(uint64_t, std::string_view, error_code&) { return true; }
  bool on_double(double, std::string_view, error_code&) { return true; }
  bool on_bool(bool, error_code&) { return true; }
  bool on_null(error_code&) { return true; }
  bool on_comment_part(std::string_view, error_code&) { return true; }
  bool on_comment(std::string_view, error_code&) { return true; }
};

// Builds the comparison form bottom-up without recursion: each open
// container is a frame; closing one turns it into its finished text, which
// becomes a value of the frame below.
struct CanonicalHandler {
  static constexpr size_t max_object_size = size_t(-1);
  static constexpr size_t max_array_size = size_t(-1);
  static constexpr size_t max_key_size = size_t(-1);
  static constexpr size_t max_string_size = size_t(-1);

  struct Frame {
    bool object = false;
    std::vector<std::pair<std::string, std::string>> members;  // key, value text
    std::vector<std::string> items;
  };
  std::vector<Frame> stack;
  std::string key, text, number, result;

  void Value(std::string v) {
    if (stack.empty()) {
      result = std::move(v);
      return;
    }
    Frame& f = stack.back();
    if (f.object) {
      // The top-level bookkeeping keys are no content.
      if (stack.size() == 1 && (key == "revision" || key == "updatedAt" || key == "createdAt" ||
                                key == "viewport" || key == "remoteContentHash")) {
        key.clear();
        return;
      }
      f.members.emplace_back(std::move(key), std::move(v));
      key.clear();
    } else {
      f.items.push_back(std::move(v));
    }
  }
  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) {
    if (!stack.empty() && stack.back().object) pending_keys.push_back(std::move(key));
    stack.emplace_back();
    stack.back().object = true;
    return true;
  }
  bool on_array_begin(error_code&) {
    if (!stack.empty() && stack.back().object) pending_keys.push_back(std::move(key));
    stack.push_back(Frame{});
    return true;
  }
  bool on_object_end(size_t, error_code&) {
    Frame f = std::move(stack.back());
    stack.pop_back();
    // Stable: of repeated keys the last wins, as a decoder would keep it.
    std::stable_sort(f.members.begin(), f.members.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    JsonWriter out;
    out.BeginObject();
    for (size_t i = 0; i < f.members.size(); ++i) {
      if (i + 1 < f.members.size() && f.members[i + 1].first == f.members[i].first) continue;
      out.Key(f.members[i].first).Raw(f.members[i].second);
    }
    out.EndObject();
    RestoreKey();
    Value(out.Done());
    return true;
  }
  bool on_array_end(size_t, error_code&) {
    Frame f = std::move(stack.back());
    stack.pop_back();
    std::string out = "[";
    for (size_t i = 0; i < f.items.size(); ++i) {
      if (i) out += ',';
      out += f.items[i];
    }
    out += ']';
    RestoreKey();
    Value(std::move(out));
    return true;
  }
  void RestoreKey() {
    if (!stack.empty() && stack.back().object) {
      key = std::move(pending_keys.back());
      pending_keys.pop_back();
    }
  }
  bool on_key_part(std::string_view s, size_t, error_code&) {
    key.append(s);
    return true;
  }
  bool on_key(std::string_view s, size_t, error_code&) {
    key.append(s);
    return true;
  }
  bool on_string_part(std::string_view s, size_t, error_code&) {
    text.append(s);
    return true;
  }
  bool on_string(std::string_view s, size_t, error_code&) {
    text.append(s);
    std::string out;
    AppendJsonString(out, text);
    text.clear();
    Value(std::move(out));
    return true;
  }
  bool on_number_part(std::string_view s, error_code&) {
    number.append(s);
    return true;
  }
  bool Number(std::string_view s) {
    number.append(s);
    Value(std::move(number));
    number.clear();
    return true;
  }
  bool on_int64(int64_t, std::string_view s, error_code&) { return Number(s); }
  bool on_uint64(uint64_t, std::string_view s, error_code&) { return Number(s); }
  bool on_double(double, std::string_view s, error_code&) { return Number(s); }
  bool on_bool(bool b, error_code&) {
    Value(b ? "true" : "false");
    return true;
  }
  bool on_null(error_code&) {
    Value("null");
    return true;
  }
  bool on_comment_part(std::string_view, error_code&) { return true; }
  bool on_comment(std::string_view, error_code&) { return true; }

  std::vector<std::string> pending_keys;
};

template <class Handler>
Status RunParser(boost::json::basic_parser<Handler>& p, std::string_view text) {
  error_code ec;
  size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (!ec && n != text.size()) ec = boost::json::error::extra_data;
  if (ec) return Fail(Error::New("parse canvas document: " + ec.message()));
  return Ok();
}

boost::json::parse_options Options() {
  boost::json::parse_options o;
  o.max_depth = kMaxDepth;
  return o;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Past the string literal that starts at i (at the quote). Documents are
// mostly long texts, so the closing quote is looked for with memchr; a quote
// is escaped when an odd run of backslashes comes right before it.
size_t SkipString(std::string_view s, size_t i) {
  const size_t open = i + 1;
  size_t from = open;
  while (from < s.size()) {
    const void* hit = std::memchr(s.data() + from, '"', s.size() - from);
    if (hit == nullptr) break;
    const size_t quote = static_cast<const char*>(hit) - s.data();
    size_t backslashes = 0;
    while (quote - backslashes > open && s[quote - backslashes - 1] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return quote + 1;
    from = quote + 1;
  }
  return s.size();
}

// Past the value that starts at i, copying it without blanks outside
// strings into out (when given). The text is known to be valid JSON.
size_t ScanValue(std::string_view s, size_t i, std::string* out) {
  int depth = 0;
  size_t start = i;
  while (i < s.size()) {
    char c = s[i];
    if (c == '"') {
      i = SkipString(s, i);
      if (depth == 0) break;
    } else if (c == '{' || c == '[') {
      ++depth;
      ++i;
    } else if (c == '}' || c == ']') {
      if (depth == 0) break;
      --depth;
      ++i;
      if (depth == 0) break;
    } else if (c == ',' && depth == 0) {
      break;
    } else if (IsSpace(c)) {
      if (out) out->append(s.substr(start, i - start));
      while (i < s.size() && IsSpace(s[i])) ++i;
      start = i;
      if (depth == 0) break;
    } else {
      ++i;
    }
  }
  if (out) out->append(s.substr(start, i - start));
  return i;
}

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}

// A value as ScanValue walks it, without copying it: where its text ends,
// where the walk stopped, whether it holds blanks outside its strings (which
// ScanValue would drop), and for an array its entries (every entry but the
// first follows a comma of the array's own level).
struct ScannedValue {
  size_t end = 0;
  size_t next = 0;
  bool blanks = false;
  std::optional<int64_t> entries;
};

ScannedValue ScanValueInPlace(std::string_view s, size_t i) {
  ScannedValue out;
  const bool array = i < s.size() && s[i] == '[';
  int depth = 0;
  int64_t commas = 0;
  bool any = false;
  while (i < s.size()) {
    const char c = s[i];
    if (array && depth == 1 && !any && c != ']' && !IsSpace(c)) any = true;
    if (c == '"') {
      i = SkipString(s, i);
      if (depth == 0) break;
    } else if (c == '{' || c == '[') {
      ++depth;
      ++i;
    } else if (c == '}' || c == ']') {
      if (depth == 0) break;
      --depth;
      ++i;
      if (depth == 0) break;
    } else if (c == ',') {
      if (depth == 0) break;
      if (depth == 1) ++commas;
      ++i;
    } else if (IsSpace(c)) {
      if (depth == 0) {
        out.end = i;
        out.next = SkipSpace(s, i);
        return out;
      }
      out.blanks = true;
      i = SkipSpace(s, i);
    } else {
      ++i;
    }
  }
  out.end = out.next = i;
  if (array) out.entries = any ? commas + 1 : 0;
  return out;
}

bool IsBookkeepingKey(std::string_view key) {
  return key == "revision" || key == "updatedAt" || key == "createdAt" || key == "viewport" ||
         key == "remoteContentHash";
}

std::string_view TrimJsonSpace(std::string_view s) {
  size_t b = SkipSpace(s, 0), e = s.size();
  while (e > b && IsSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// The decoded text of a string literal of valid JSON.
std::string DecodedString(std::string_view literal) {
  std::string_view inner = literal.substr(1, literal.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return std::string(inner);
  auto v = ParseJson(literal);
  return v && v->is_string() ? std::string(v->get_string()) : std::string(inner);
}

// A string literal as the comparison form writes it.
std::string CanonicalString(std::string_view literal) {
  std::string out;
  AppendJsonString(out, DecodedString(literal));
  return out;
}

// The members of an object text by decoded key, in key order; of repeated
// keys the last is kept.
std::vector<std::pair<std::string, std::string_view>> SortedMembers(std::string_view raw) {
  std::vector<std::pair<std::string, std::string_view>> out;
  size_t i = SkipSpace(raw, 0) + 1;  // past the brace
  while (i < raw.size()) {
    i = SkipSpace(raw, i);
    if (i >= raw.size() || raw[i] == '}') break;
    if (raw[i] == ',') {
      ++i;
      continue;
    }
    const size_t key_end = SkipString(raw, i);
    std::string key = DecodedString(raw.substr(i, key_end - i));
    i = SkipSpace(raw, key_end);
    i = SkipSpace(raw, i + 1);  // the colon
    const size_t start = i;
    i = ScanValue(raw, i, nullptr);
    out.emplace_back(std::move(key), TrimJsonSpace(raw.substr(start, i - start)));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  size_t kept = 0;
  for (size_t j = 0; j < out.size(); ++j) {
    if (j + 1 < out.size() && out[j + 1].first == out[j].first) continue;
    if (kept != j) out[kept] = std::move(out[j]);
    ++kept;
  }
  out.resize(kept);
  return out;
}

// The next entry of an array text from `at` (just past its bracket or an
// entry), or nullopt at its end; `at` moves past the entry.
std::optional<std::string_view> NextArrayEntry(std::string_view raw, size_t& at) {
  while (at < raw.size()) {
    at = SkipSpace(raw, at);
    if (at >= raw.size() || raw[at] == ']') break;
    if (raw[at] == ',') {
      ++at;
      continue;
    }
    const size_t start = at;
    at = ScanValue(raw, at, nullptr);
    size_t end = at;
    while (end > start && IsSpace(raw[end - 1])) --end;
    return raw.substr(start, end - start);
  }
  return std::nullopt;
}

// Whether two texts of valid JSON have the same comparison form. Equal texts
// are equal values, so a walk goes down only where the texts differ; arrays
// are walked entry by entry in step, and a pair of entries that differs is
// looked into before the next pair is read, so the walk ends at the first
// real difference instead of listing every entry of two long arrays first.
bool SameCanonicalValues(std::vector<std::pair<std::string_view, std::string_view>> work) {
  struct ArrayWalk {
    std::string_view a, b;
    size_t at_a = 0, at_b = 0;
  };
  std::vector<ArrayWalk> arrays;
  while (!work.empty() || !arrays.empty()) {
    if (work.empty()) {
      ArrayWalk& walk = arrays.back();
      std::optional<std::string_view> ea = NextArrayEntry(walk.a, walk.at_a);
      std::optional<std::string_view> eb = NextArrayEntry(walk.b, walk.at_b);
      if (!ea || !eb) {
        if (ea || eb) return false;  // one array is longer
        arrays.pop_back();
        continue;
      }
      if (*ea != *eb) work.emplace_back(*ea, *eb);
      continue;
    }
    auto [a, b] = work.back();
    work.pop_back();
    a = TrimJsonSpace(a);
    b = TrimJsonSpace(b);
    if (a == b) continue;
    if (a.empty() || b.empty() || a[0] != b[0]) return false;
    switch (a[0]) {
      case '{': {
        auto ma = SortedMembers(a), mb = SortedMembers(b);
        if (ma.size() != mb.size()) return false;
        for (size_t i = 0; i < ma.size(); ++i) {
          if (ma[i].first != mb[i].first) return false;
          work.emplace_back(ma[i].second, mb[i].second);
        }
        break;
      }
      case '[':
        arrays.push_back(ArrayWalk{a, b, SkipSpace(a, 0) + 1, SkipSpace(b, 0) + 1});
        break;
      case '"':
        if (CanonicalString(a) != CanonicalString(b)) return false;
        break;
      default:
        return false;  // numbers as written, true, false, null
    }
  }
  return true;
}

std::string_view MemberText(const std::string& value) { return value; }
std::string_view MemberText(const RawMemberViews::Member& value) { return value.text; }

template <class A, class B>
bool SameContentMembers(const A& a, const B& b) {
  std::vector<std::pair<std::string_view, std::string_view>> work;
  auto ia = a.begin(), ib = b.begin();
  while (true) {
    while (ia != a.end() && IsBookkeepingKey(ia->first)) ++ia;
    while (ib != b.end() && IsBookkeepingKey(ib->first)) ++ib;
    if (ia == a.end() || ib == b.end()) {
      if (ia != a.end() || ib != b.end()) return false;
      break;
    }
    if (ia->first != ib->first) return false;
    work.emplace_back(MemberText(ia->second), MemberText(ib->second));
    ++ia;
    ++ib;
  }
  return SameCanonicalValues(std::move(work));
}

// A top-level key of valid JSON, decoded; fails as ParseRawObject does.
Result<std::string> DecodedKey(std::string_view literal) {
  std::string_view inner = literal.substr(1, literal.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return std::string(inner);
  auto key = ParseJson(literal);
  if (!key || !key->is_string()) return Fail(Error::New("parse canvas document key"));
  return std::string(key->get_string());
}

}  // namespace

Status ValidateJson(std::string_view text) {
  boost::json::basic_parser<ValidatingHandler> p(Options());
  return RunParser(p, text);
}

Result<RawMembers> ParseRawObject(std::string_view text) {
  ZX_RETURN_IF_ERROR(ValidateJson(text));
  size_t i = SkipSpace(text, 0);
  if (i >= text.size() || text[i] != '{') return Fail(kErrNotObject);
  RawMembers out;
  ++i;
  while (true) {
    i = SkipSpace(text, i);
    if (text[i] == '}') break;
    if (text[i] == ',') {
      ++i;
      continue;
    }
    size_t key_end = SkipString(text, i);
    auto key = ParseJson(text.substr(i, key_end - i));
    if (!key || !key->is_string()) return Fail(Error::New("parse canvas document key"));
    i = SkipSpace(text, key_end);
    i = SkipSpace(text, i + 1);  // the colon
    std::string value;
    i = ScanValue(text, i, &value);
    out.insert_or_assign(std::string(key->get_string()), std::move(value));
  }
  return out;
}

std::string EncodeRawObject(const RawMembers& members) {
  size_t size = 2;
  for (const auto& [k, v] : members) size += k.size() + v.size() + 4;
  std::string out;
  out.reserve(size);
  JsonWriter w(out);
  w.BeginObject();
  for (const auto& [k, v] : members) w.Key(k).Raw(v);
  w.EndObject();
  return out;
}

void EnsureGraphArrays(RawMembers& members) {
  for (const char* key : {"nodes", "connections"}) {
    auto it = members.find(key);
    if (it == members.end()) {
      members.emplace(key, "[]");
    } else if (it->second.empty() || it->second[0] != '[') {
      it->second = "[]";
    }
  }
}

std::vector<std::string_view> RawArrayEntries(std::string_view raw) {
  std::vector<std::string_view> out;
  size_t i = SkipSpace(raw, 0);
  if (i >= raw.size() || raw[i] != '[') return out;
  ++i;
  while (i < raw.size()) {
    i = SkipSpace(raw, i);
    if (i >= raw.size() || raw[i] == ']') break;
    if (raw[i] == ',') {
      ++i;
      continue;
    }
    size_t start = i;
    i = ScanValue(raw, i, nullptr);
    size_t end = i;
    while (end > start && IsSpace(raw[end - 1])) --end;
    out.push_back(raw.substr(start, end - start));
  }
  return out;
}

std::optional<int64_t> RawArrayLength(std::string_view raw) {
  size_t i = SkipSpace(raw, 0);
  if (i >= raw.size() || raw[i] != '[') return std::nullopt;
  // The walk of RawArrayEntries, counting instead of keeping the entries.
  int64_t n = 0;
  ++i;
  while (i < raw.size()) {
    i = SkipSpace(raw, i);
    if (i >= raw.size() || raw[i] == ']') break;
    if (raw[i] == ',') {
      ++i;
      continue;
    }
    i = ScanValue(raw, i, nullptr);
    ++n;
  }
  return n;
}

std::string JsonText(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

std::string JsonTime(TimePoint t) { return JsonText(FormatRfc3339(t)); }

std::optional<TimePoint> ParseClientTime(std::string_view text) {
  std::string t = Trim(text);
  // RFC 3339 only: a date, "T", a time and a zone.
  if (t.size() < 20 || (t[10] != 'T' && t[10] != 't')) return std::nullopt;
  char last = t.back();
  bool zone = last == 'Z' || last == 'z' ||
              (t.size() >= 25 && (t[t.size() - 6] == '+' || t[t.size() - 6] == '-'));
  if (!zone) return std::nullopt;
  auto parsed = ParseTime(t);
  if (!parsed) return std::nullopt;
  return *parsed;
}

void ApplyRowFields(RawMembers& members, const model::ZadavuProject& row) {
  EnsureGraphArrays(members);
  members["id"] = JsonText(row.id);
  members["title"] = JsonText(row.title);
  members["projectId"] = JsonText(row.project_id);
  members["folderId"] = JsonText(row.library_folder_id);
  members["revision"] = std::to_string(row.revision);
  members["createdAt"] = JsonTime(row.created_at);
  members["updatedAt"] = JsonTime(row.updated_at);
}

Result<std::string> RowForm(const model::ZadavuProject& row) {
  // Views into the stored text: every read of a canvas goes through here,
  // and copied members would copy the megabytes of its nodes twice.
  auto members = ParseRawObjectViews(row.payload_json);
  if (!members) {
    // A stored document that does not read as an object is the stored
    // data's fault, not the reader's: refused as bad data, with the parse
    // error kept as its cause for the log.
    AppError bad = InvalidArgument(kBadDocumentMessage);
    bad.cause = members.error();
    return Fail(bad);
  }
  ApplyRowFields(*members, row);
  return EncodeRawMemberViews(*members);
}

Result<std::string> ComparisonForm(std::string_view row_form) {
  boost::json::basic_parser<CanonicalHandler> p(Options());
  ZX_RETURN_IF_ERROR(RunParser(p, row_form));
  return std::move(p.handler().result);
}

bool SameComparisonContent(const RawMembers& a, const RawMembers& b) {
  return SameContentMembers(a, b);
}

bool SameComparisonContent(const RawMemberViews& a, const RawMemberViews& b) {
  return SameContentMembers(a.members(), b.members());
}

// ---- RawMemberViews

void RawMemberViews::Set(std::string_view key, std::string value) {
  kept_.push_back(std::move(value));
  SetView(key, kept_.back());
}

void RawMemberViews::SetView(std::string_view key, std::string_view value,
                             std::optional<int64_t> entries) {
  if (auto it = members_.find(key); it != members_.end()) {
    it->second = Member{value, entries};
  } else {
    members_.emplace(std::string(key), Member{value, entries});
  }
}

std::optional<int64_t> RawMemberViews::ArrayLength(std::string_view key) const {
  auto it = members_.find(key);
  if (it == members_.end()) return std::nullopt;
  if (it->second.entries) return it->second.entries;
  return RawArrayLength(it->second.text);
}

Result<RawMemberViews> ParseRawObjectViews(std::string_view text) {
  ZX_RETURN_IF_ERROR(ValidateJson(text));
  return ParseValidRawObjectViews(text);
}

Result<RawMemberViews> ParseValidRawObjectViews(std::string_view text) {
  size_t i = SkipSpace(text, 0);
  if (i >= text.size() || text[i] != '{') return Fail(kErrNotObject);
  RawMemberViews out;
  ++i;
  while (true) {
    i = SkipSpace(text, i);
    if (text[i] == '}') break;
    if (text[i] == ',') {
      ++i;
      continue;
    }
    const size_t key_end = SkipString(text, i);
    ZX_ASSIGN_OR_RETURN(std::string key, DecodedKey(text.substr(i, key_end - i)));
    i = SkipSpace(text, key_end);
    i = SkipSpace(text, i + 1);  // the colon
    const ScannedValue value = ScanValueInPlace(text, i);
    if (value.blanks) {
      std::string compact;
      ScanValue(text, i, &compact);
      out.Set(key, std::move(compact));
    } else {
      out.SetView(key, text.substr(i, value.end - i), value.entries);
    }
    i = value.next;
  }
  return out;
}

RawMemberViews RawMemberViews::Views() const {
  RawMemberViews out;
  out.members_ = members_;
  return out;
}

namespace {

// EncodeRawObject's text as its pieces in order (the same bytes as its
// JsonWriter gives), so that it can be measured or compared as well as
// written.
template <class Piece>
void ForEachEncodedPiece(const RawMemberViews& members, Piece&& piece) {
  piece("{");
  std::string key;
  bool first = true;
  for (const auto& [k, v] : members.members()) {
    key.clear();
    if (!first) key.push_back(',');
    first = false;
    AppendJsonString(key, k);
    key.push_back(':');
    piece(std::string_view(key));
    piece(v.text);
  }
  piece("}");
}

}  // namespace

size_t EncodedRawMemberViewsSize(const RawMemberViews& members) {
  size_t n = 0;
  ForEachEncodedPiece(members, [&](std::string_view p) { n += p.size(); });
  return n;
}

bool EncodesAs(const RawMemberViews& members, std::string_view text) {
  size_t at = 0;
  bool same = true;
  ForEachEncodedPiece(members, [&](std::string_view p) {
    if (!same) return;
    same = text.size() - at >= p.size() && text.compare(at, p.size(), p) == 0;
    at += p.size();
  });
  return same && at == text.size();
}

void EncodeRawMemberViewsInto(const RawMemberViews& members, std::string& out) {
  out.clear();
  out.reserve(EncodedRawMemberViewsSize(members));
  ForEachEncodedPiece(members, [&](std::string_view p) { out.append(p); });
}

std::string EncodeRawMemberViews(const RawMemberViews& members) {
  std::string out;
  EncodeRawMemberViewsInto(members, out);
  return out;
}

void EnsureGraphArrays(RawMemberViews& members) {
  for (const char* key : {"nodes", "connections"}) {
    const std::string_view* v = members.Find(key);
    if (v == nullptr || v->empty() || (*v)[0] != '[') members.SetView(key, "[]", 0);
  }
}

void ApplyRowFields(RawMemberViews& members, const model::ZadavuProject& row) {
  EnsureGraphArrays(members);
  members.Set("id", JsonText(row.id));
  members.Set("title", JsonText(row.title));
  members.Set("projectId", JsonText(row.project_id));
  members.Set("folderId", JsonText(row.library_folder_id));
  members.Set("revision", std::to_string(row.revision));
  members.Set("createdAt", JsonTime(row.created_at));
  members.Set("updatedAt", JsonTime(row.updated_at));
}

}  // namespace zolvex::canvas
