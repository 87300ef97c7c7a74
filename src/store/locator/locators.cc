#include "store/locator/locators.h"

#include <string.h>

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <cmath>
#include <utility>
#include <vector>

#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/kernel/utf8.h"

namespace zolvex::locator {

namespace {

constexpr std::string_view kStoragePrefix = "resource:";
constexpr std::string_view kFileRoute = "/api/resources/";
constexpr size_t kMaxIDLength = 80;

// The pre-check reads every stored document, so its searches use the C
// library's memmem and memchr, which skip far faster than a
// first-byte-then-compare loop over text full of "r" and "/".
size_t Find(std::string_view text, std::string_view needle, size_t pos) {
  if (pos > text.size()) return std::string_view::npos;
  const void* at = ::memmem(text.data() + pos, text.size() - pos, needle.data(), needle.size());
  return at ? static_cast<size_t>(static_cast<const char*>(at) - text.data())
            : std::string_view::npos;
}

// Whether the text holds a backslash followed by "u" or "/".
bool HasEscapeMarker(std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end && (p = static_cast<const char*>(::memchr(p, '\\', end - p))) != nullptr) {
    if (p + 1 < end && (p[1] == 'u' || p[1] == '/')) return true;
    ++p;
  }
  return false;
}

constexpr std::string_view kLocatorKeys[] = {"url",
                                             "content",
                                             "dataUrl",
                                             "audioUrl",
                                             "coverUrl",
                                             "imageUrl",
                                             "videoUrl",
                                             "storageKey",
                                             "artifactRef",
                                             "referenceUrl",
                                             "referenceUrls",
                                             "previewContent",
                                             "drawingPreviewUrl",
                                             "providerArtifactRef",
                                             "drawingPreviewStorageKey"};
constexpr std::string_view kBareIDKeys[] = {"resourceId", "resourceIds", "sampleResourceId",
                                            "referenceResourceId", "referenceResourceIds"};

template <size_t N>
bool OneOf(std::string_view key, const std::string_view (&keys)[N]) {
  for (std::string_view k : keys) {
    if (k == key) return true;
  }
  return false;
}

constexpr std::array<bool, 256> kIDBytes = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  }
  return t;
}();
bool IDByte(unsigned char c) { return kIDBytes[c]; }

bool JsonSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void AddIfSet(IDSet& out, std::string id) {
  if (!id.empty()) out.insert(std::move(id));
}

// The reference walk, with an explicit stack: each entry is a value and
// the key it stands under (an array passes its own key to its elements).
void Walk(const json::value& root, IDSet& out) {
  std::vector<std::pair<const json::value*, std::string_view>> stack{{&root, {}}};
  while (!stack.empty()) {
    auto [v, key] = stack.back();
    stack.pop_back();
    if (const json::object* o = v->if_object()) {
      for (const auto& member : *o) stack.emplace_back(&member.value(), member.key());
    } else if (const json::array* a = v->if_array()) {
      for (const json::value& e : *a) stack.emplace_back(&e, key);
    } else if (const json::string* s = v->if_string()) {
      if (OneOf(key, kLocatorKeys)) {
        AddIfSet(out, ResourceID(*s));
      } else if (OneOf(key, kBareIDKeys)) {
        AddIfSet(out, ValidID(*s));
      }
    }
  }
}

// A number the decoder took as a double that does not fit one.
bool HasNonFiniteNumber(const json::value& root) {
  std::vector<const json::value*> stack{&root};
  while (!stack.empty()) {
    const json::value* v = stack.back();
    stack.pop_back();
    if (const json::object* o = v->if_object()) {
      for (const auto& member : *o) stack.push_back(&member.value());
    } else if (const json::array* a = v->if_array()) {
      for (const json::value& e : *a) stack.push_back(&e);
    } else if (const double* d = v->if_double()) {
      if (!std::isfinite(*d)) return true;
    }
  }
  return false;
}

Result<json::value> Decode(std::string_view text, json::storage_ptr storage = {}) {
  JsonParseOptions options;
  options.storage = std::move(storage);
  ZX_ASSIGN_OR_RETURN(json::value v, ParseJson(text, options));
  if (ReferenceNumbersNeedValidation(text) && HasNonFiniteNumber(v)) {
    return Fail("json: number out of range of a double");
  }
  return v;
}

void CollectDecoded(const json::value& v, IDSet& out) {
  if (const json::string* s = v.if_string()) {
    AddIfSet(out, ResourceID(*s));
  } else {
    Walk(v, out);
  }
}

// A JSON string starting after its opening quote at `i`: true when it
// holds a backslash, has no closing quote, or its trimmed content is a
// candidate. `end` is set past the closing quote.
bool StringCandidate(std::string_view text, size_t i, const IDSet& candidates, size_t& end) {
  size_t close = i;
  while (close < text.size() && text[close] != '"') {
    if (text[close] == '\\') return true;
    ++close;
  }
  if (close >= text.size()) return true;
  end = close + 1;
  std::string content = Trim(text.substr(i, close - i));
  return candidates.find(content) != candidates.end();
}

bool ArrayCandidates(std::string_view text, size_t i, const IDSet& candidates) {
  int depth = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      size_t end = i;
      if (StringCandidate(text, i + 1, candidates, end)) return true;
      i = end;
      continue;
    }
    if (c == '{') return true;
    if (c == '[') ++depth;
    if (c == ']' && --depth == 0) return false;
    ++i;
  }
  return true;
}

// The locator whose prefix ends at `after`: true when the byte there could
// start an escaped or unusual id, or the id run there is a candidate.
bool LocatorCandidate(std::string_view text, size_t after, const IDSet& candidates) {
  if (after >= text.size()) return false;
  unsigned char b = static_cast<unsigned char>(text[after]);
  if (b == '\\' || b <= 0x20 || b >= 0x80) return true;
  const size_t limit = std::min(text.size(), after + kMaxIDLength);
  size_t end = after;
  while (end < limit && IDByte(static_cast<unsigned char>(text[end]))) ++end;
  return candidates.find(text.substr(after, end - after)) != candidates.end();
}

// The key whose "resourceId" or "ResourceId" ending stops at `i`.
bool BareIDKeyCandidate(std::string_view text, size_t i, const IDSet& candidates) {
  if (i < text.size() && text[i] == 's') ++i;
  if (i >= text.size() || text[i] != '"') return false;
  ++i;
  while (i < text.size() && JsonSpace(text[i])) ++i;
  if (i >= text.size() || text[i] != ':') return false;
  ++i;
  while (i < text.size() && JsonSpace(text[i])) ++i;
  if (i >= text.size()) return true;
  if (text[i] == '"') {
    size_t end = i;
    return StringCandidate(text, i + 1, candidates, end);
  }
  if (text[i] == '[') return ArrayCandidates(text, i, candidates);
  return false;
}

}  // namespace

std::string ValidID(std::string_view text) {
  std::string_view id = TrimSpace(text);
  if (id.empty() || id.size() > kMaxIDLength) return {};
  for (unsigned char c : id) {
    if (!IDByte(c)) return {};
  }
  return std::string(id);
}

namespace {

// IDFromFileURL of a trimmed text, as a part of it.
std::string_view FileURLID(std::string_view t) {
  size_t at = t.find(kFileRoute);
  if (at == std::string_view::npos) return {};
  std::string_view rest = t.substr(at + kFileRoute.size());
  return rest.substr(0, rest.find_first_of("/?#"));
}

}  // namespace

std::string IDFromFileURL(std::string_view text) { return std::string(FileURLID(TrimSpace(text))); }

// Documents hold long texts under the locator keys (prompts, inline
// content), so the text is looked at in place, never copied.
std::string ResourceID(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.size() >= kStoragePrefix.size() && t.starts_with(kStoragePrefix)) {
    return ValidID(t.substr(kStoragePrefix.size()));
  }
  return ValidID(FileURLID(t));
}

bool ReferenceNumbersNeedValidation(std::string_view text) {
  const size_t n = text.size();
  int run = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = text[i];
    if (c == '"') {
      // To the closing quote: the first one not escaped by an odd run of
      // backslashes right before it (the end of the text when none is).
      size_t close = n;
      for (size_t from = i + 1; from < n;) {
        const void* hit = ::memchr(text.data() + from, '"', n - from);
        if (hit == nullptr) break;
        const size_t quote = static_cast<const char*>(hit) - text.data();
        size_t backslashes = 0;
        while (quote - backslashes > i + 1 && text[quote - backslashes - 1] == '\\') ++backslashes;
        if (backslashes % 2 == 0) {
          close = quote;
          break;
        }
        from = quote + 1;
      }
      i = close;
      run = 0;
      continue;
    }
    if (c >= '0' && c <= '9') {
      if (++run >= 309) return true;
      if (i + 1 < n && (text[i + 1] == 'e' || text[i + 1] == 'E')) return true;
      continue;
    }
    run = 0;
  }
  return false;
}

bool MayReferenceAnyResourceID(std::string_view text, const IDSet& candidates) {
  if (HasEscapeMarker(text)) return true;
  // Every needle holds "esource" (one byte in for all but the file route,
  // six in for it), so one search finds every occurrence of each.
  constexpr std::string_view kCore = "esource";
  constexpr std::string_view kIDEndings[] = {"resourceId", "ResourceId"};
  size_t pos = 0;
  while ((pos = Find(text, kCore, pos)) != std::string_view::npos) {
    // The end of `needle` when it stands here with `offset` bytes before
    // the core, else npos.
    auto ends = [&](std::string_view needle, size_t offset) {
      return pos >= offset && text.substr(pos - offset, needle.size()) == needle
                 ? pos - offset + needle.size()
                 : std::string_view::npos;
    };
    if (size_t end = ends(kStoragePrefix, 1); end != std::string_view::npos) {
      if (LocatorCandidate(text, end, candidates)) return true;
    } else if (end = ends(kFileRoute, 6); end != std::string_view::npos) {
      if (LocatorCandidate(text, end, candidates)) return true;
    } else {
      for (std::string_view ending : kIDEndings) {
        end = ends(ending, 1);
        if (end != std::string_view::npos && BareIDKeyCandidate(text, end, candidates)) return true;
      }
    }
    pos += kCore.size();
  }
  return false;
}

Result<IDSet> DocumentReferencedIDs(std::string_view document, const IDSet& candidates) {
  std::string_view trimmed = TrimSpace(document);
  if (trimmed.empty() || candidates.empty() || !MayReferenceAnyResourceID(trimmed, candidates)) {
    return IDSet{};
  }
  IDSet found;
  auto decoded = Decode(trimmed);
  if (!decoded) {
    if (trimmed.front() == '{' || trimmed.front() == '[') {
      // A broken or too deeply nested document may still name a candidate.
      return Fail(
          Error::WithIdentity(Error::Wrap(kErrUnreadableReferenceDocument.Text(), decoded.error()),
                              kErrUnreadableReferenceDocument));
    }
    // Not JSON: the whole text is one locator.
    AddIfSet(found, ResourceID(trimmed));
  } else {
    CollectDecoded(*decoded, found);
  }
  IDSet out;
  for (const std::string& id : found) {
    if (candidates.contains(id)) out.insert(id);
  }
  return out;
}

namespace {

// The walk of CollectDecoded over a parse's events, so that a document of
// megabytes is read once and never built: each open container is a frame,
// and a string counts under the key of the member it stands in (an array
// passes its own key on to its entries). The decoder keeps only the last of
// an object's members with one key, so the ids found under a member wait in
// their object's frame, and a later member with the same key drops them.
class ReferenceEvents {
 public:
  static constexpr size_t max_object_size = size_t(-1);
  static constexpr size_t max_array_size = size_t(-1);
  static constexpr size_t max_key_size = size_t(-1);
  static constexpr size_t max_string_size = size_t(-1);

  explicit ReferenceEvents(IDSet& out) : out_(out) {}
  bool non_finite() const { return non_finite_; }

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) {
    Open(true);
    return true;
  }
  bool on_array_begin(boost::system::error_code&) {
    Open(false);
    return true;
  }
  bool on_object_end(size_t, boost::system::error_code&) {
    Close();
    return true;
  }
  bool on_array_end(size_t, boost::system::error_code&) {
    Close();
    return true;
  }
  bool on_key_part(std::string_view s, size_t, boost::system::error_code&) {
    key_.append(s);
    return true;
  }
  bool on_key(std::string_view s, size_t, boost::system::error_code&) {
    key_.append(s);
    Frame& f = frames_.back();
    f.key.swap(key_);
    key_.clear();
    std::erase_if(f.members, [&](const auto& m) { return m.first == f.key; });
    return true;
  }
  // Only a string under a locator key is gathered from its parts; the long
  // texts under other keys are never copied.
  bool on_string_part(std::string_view s, size_t, boost::system::error_code&) {
    if (KindHere() != Kind::kNone) text_.append(s);
    return true;
  }
  bool on_string(std::string_view s, size_t, boost::system::error_code&) {
    const Kind kind = KindHere();
    if (kind != Kind::kNone) {
      std::string_view whole = s;
      if (!text_.empty()) {
        text_.append(s);
        whole = text_;
      }
      std::string id = kind == Kind::kLocator ? ResourceID(whole) : ValidID(whole);
      if (!id.empty()) Add(std::move(id));
    }
    text_.clear();
    return true;
  }
  bool on_number_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_int64(int64_t, std::string_view, boost::system::error_code&) { return true; }
  bool on_uint64(uint64_t, std::string_view, boost::system::error_code&) { return true; }
  bool on_double(double d, std::string_view, boost::system::error_code&) {
    if (!std::isfinite(d)) non_finite_ = true;
    return true;
  }
  bool on_bool(bool, boost::system::error_code&) { return true; }
  bool on_null(boost::system::error_code&) { return true; }
  bool on_comment_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_comment(std::string_view, boost::system::error_code&) { return true; }

 private:
  enum class Kind { kNone, kLocator, kBareID };
  struct Frame {
    bool object = false;
    // An object's current member key; an array's own key, which its
    // entries stand under.
    std::string key;
    // An object's members that named ids, by key; an array's ids.
    std::vector<std::pair<std::string, IDSet>> members;
    IDSet ids;
  };

  // The key a value here stands under; the top value of a document stands
  // under none, and a string there is read as a locator.
  Kind KindHere() const {
    if (frames_.empty()) return Kind::kLocator;
    const std::string_view key = frames_.back().key;
    if (OneOf(key, kLocatorKeys)) return Kind::kLocator;
    if (OneOf(key, kBareIDKeys)) return Kind::kBareID;
    return Kind::kNone;
  }
  void Open(bool object) {
    Frame f;
    f.object = object;
    if (!object && !frames_.empty()) f.key = frames_.back().key;
    frames_.push_back(std::move(f));
  }
  void Close() {
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    for (auto& [key, ids] : f.members) f.ids.merge(ids);
    while (!f.ids.empty()) Add(std::move(f.ids.extract(f.ids.begin()).value()));
  }
  void Add(std::string id) {
    if (frames_.empty()) {
      out_.insert(std::move(id));
      return;
    }
    Frame& f = frames_.back();
    if (!f.object) {
      f.ids.insert(std::move(id));
      return;
    }
    auto it = std::find_if(f.members.begin(), f.members.end(),
                           [&](const auto& m) { return m.first == f.key; });
    if (it == f.members.end()) {
      f.members.emplace_back(f.key, IDSet{});
      it = std::prev(f.members.end());
    }
    it->second.insert(std::move(id));
  }

  IDSet& out_;
  std::vector<Frame> frames_;
  std::string key_, text_;
  bool non_finite_ = false;
};

}  // namespace

Status CollectOwnedDocumentReferences(std::string_view document, IDSet& out) {
  std::string_view trimmed = TrimSpace(document);
  if (trimmed.empty()) return Ok();
  IDSet found;
  json::parse_options options;
  options.max_depth = kJsonMaxDepth;
  json::basic_parser<ReferenceEvents> parser(options, found);
  boost::system::error_code ec;
  const size_t used = parser.write_some(false, trimmed.data(), trimmed.size(), ec);
  if (ec || used != trimmed.size()) {
    // The decoder's own answer, in its own words.
    json::monotonic_resource arena;
    ZX_ASSIGN_OR_RETURN(json::value v, Decode(trimmed, json::storage_ptr(&arena)));
    CollectDecoded(v, out);
    return Ok();
  }
  if (parser.handler().non_finite()) return Fail("json: number out of range of a double");
  out.merge(found);
  return Ok();
}

Result<IDSet> AllDocumentReferencedIDs(std::string_view document) {
  std::string_view trimmed = TrimSpace(document);
  IDSet found;
  if (trimmed.empty()) return found;
  Status walked = CollectOwnedDocumentReferences(trimmed, found);
  if (walked) return found;
  if (trimmed.front() == '{' || trimmed.front() == '[') {
    return Fail(
        Error::WithIdentity(Error::Wrap(kErrUnreadableReferenceDocument.Text(), walked.error()),
                            kErrUnreadableReferenceDocument));
  }
  // Not JSON: the whole text is one locator.
  found.clear();
  AddIfSet(found, ResourceID(trimmed));
  return found;
}

Status CollectOwnedDocumentReferencesFromDecoded(std::string_view document,
                                                 const boost::json::value& decoded, IDSet& out) {
  if (ReferenceNumbersNeedValidation(document)) {
    return CollectOwnedDocumentReferences(document, out);
  }
  CollectDecoded(decoded, out);
  return Ok();
}

}  // namespace zolvex::locator
