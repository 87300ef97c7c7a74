/*
 * Walks nested values along dotted paths and retypes inline images by their bytes. Step makes a
 * single move and serves both walkers: ManifestPathValue follows one path to one value, while
 * ManifestTextPathValues can fan out over lists. FirstPathValue chooses between them by looking
 * for "*" in each path. A path that leads nowhere is no error; it yields nothing or no text.
 * DetectInlineImageMIME stands apart and reports failures through its status.
 */
#include "providers/protocol/manifest_path.h"

#include <charconv>

#include "base/kernel/base64.h"
#include "base/kernel/mime_sniff.h"
#include "base/kernel/utf8.h"

namespace zolvex::protocol {
namespace {

// One step down by a segment: a member of an object, a position of a list.
const Value* Step(const Value& v, std::string_view segment) {
  if (v.IsObject()) return v.Find(segment);
  if (!v.IsList()) return nullptr;
  std::string_view digits = segment;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return nullptr;
  uint64_t index = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), index);
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return nullptr;
  // A sign is accepted, but a negative position is not: "+1" is 1, "-0" is 0 and "-1" finds
  // nothing.
  if (negative && index != 0) return nullptr;
  const Value::List& items = v.AsList();
  if (index >= items.size()) return nullptr;
  return &items[index];
}

}  // namespace

std::vector<std::string_view> SplitText(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // The separator must not be empty, or start would never advance. "a..b" cut at "." gives "a", ""
  // and "b". The pieces point into text and are valid only as long as it is.
  while (true) {
    size_t at = text.find(sep, start);
    if (at == std::string_view::npos) break;
    out.push_back(text.substr(start, at - start));
    start = at + sep.size();
  }
  out.push_back(text.substr(start));
  return out;
}

Value ManifestPathValue(const Value& root, std::string_view path) {
  // Trimming is only for this test; spaces in any other path remain part of its keys.
  if (TrimSpace(path).empty()) return root;
  while (!path.empty() && path.front() == '.') path.remove_prefix(1);
  while (!path.empty() && path.back() == '.') path.remove_suffix(1);
  const Value* at = &root;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    std::string_view segment =
        path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    at = Step(*at, segment);
    if (at == nullptr) return Value();
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return *at;
}

std::vector<std::string> ManifestTextPathValues(const Value& value,
                                                const std::vector<std::string>& segments) {
  // Depth first in document order, without recursion: a manifest may give
  // any number of segments.
  struct Item {
    const Value* v;
    size_t segment;
  };
  std::vector<std::string> out;
  std::vector<Item> pending{{&value, 0}};
  while (!pending.empty()) {
    Item it = pending.back();
    pending.pop_back();
    if (it.segment == segments.size()) {
      if (it.v->IsText() && !TrimSpace(it.v->AsText()).empty()) out.push_back(it.v->AsText());
      continue;
    }
    const std::string& segment = segments[it.segment];
    if (segment == "*") {
      if (!it.v->IsList()) continue;
      const Value::List& items = it.v->AsList();
      // Pushed last to first, because the stack pops from the back: item 0 is then handled first
      // and the texts keep document order.
      for (size_t i = items.size(); i-- > 0;) pending.push_back({&items[i], it.segment + 1});
      continue;
    }
    if (const Value* next = Step(*it.v, segment)) pending.push_back({next, it.segment + 1});
  }
  return out;
}

std::string FirstPathValue(const Value& reply, const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    if (path.find('*') == std::string::npos) {
      Value v = ManifestPathValue(reply, path);
      if (v.IsText()) {
        // The trimmed view points into v, so it is copied into a string before v goes away.
        std::string_view t = TrimSpace(v.AsText());
        if (!t.empty()) return std::string(t);
      }
      continue;
    }
    std::vector<std::string> segments;
    for (std::string_view s : SplitText(path, ".")) segments.emplace_back(s);
    std::string joined;
    // Joined without a separator and trimmed only afterwards, so "Hel" and "lo " give "Hello" and
    // spaces between pieces survive.
    for (const std::string& t : ManifestTextPathValues(reply, segments)) joined += t;
    std::string_view t = TrimSpace(joined);
    if (!t.empty()) return std::string(t);
  }
  return {};
}

zolvex::Status DetectInlineImageMIME(protocol::Result* result) {
  if (result == nullptr) return Ok();
  for (MediaReference& image : result->images) {
    if (image.data_url.empty()) continue;
    size_t comma = image.data_url.find(',');
    if (comma == std::string::npos) return Fail("image response contains invalid inline data");
    // The type stated before the comma is not consulted; a JPEG labelled image/png becomes
    // image/jpeg.
    std::string_view payload = std::string_view(image.data_url).substr(comma + 1);
    auto bytes = Base64DecodePadded(payload);
    if (!bytes) return Fail(Error::Wrap("decode image response", bytes.error()));
    std::string type = DetectContentType(*bytes);
    if (type != "image/png" && type != "image/jpeg" && type != "image/webp") {
      return Fail("unsupported image response type " + type);
    }
    image.mime_type = type;
    // payload points into the data URL being replaced. That is sound because the right side is a
    // complete new string before the assignment.
    image.data_url = "data:" + type + ";base64," + std::string(payload);
  }
  return Ok();
}

}  // namespace zolvex::protocol
