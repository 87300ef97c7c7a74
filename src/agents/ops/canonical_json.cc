/*
 * Rewrites JSON text into one fixed form, splits a named member off an object, and hashes a name
 * with a payload. Boost's basic_parser sends its events to TreeHandler, which builds a flat
 * Document of nodes, text spans and child indexes; Write then walks that from a root node and
 * produces the text. Objects come out sorted by key with the last of equal keys kept, strings are
 * escaped anew, and numbers keep the spelling they came with. The hash stands apart: it takes its
 * bytes as given and does not bring them into this form.
 */
#include "agents/ops/canonical_json.h"

#include <openssl/evp.h>

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <cstdint>
#include <vector>

#include "base/kernel/json.h"

namespace zolvex::ops {

namespace {

// A parsed document kept flat: strings and number texts in one buffer,
// containers as runs of child indexes (objects alternate key and value).
enum class Kind : uint8_t { kNull, kTrue, kFalse, kNumber, kString, kArray, kObject };

// Holds indexes into its Document, so it means nothing without it. For an object `size` counts
// keys and values separately: two members give 4.
struct Node {
  Kind kind = Kind::kNull;
  uint32_t text = 0;   // span index for numbers and strings
  uint32_t begin = 0;  // first entry in `entries` for containers
  uint32_t size = 0;   // number of entries
};

// Texts live in one buffer; a span names one of them. A document of many
// small strings then costs a few large allocations, not one per string.
struct Span {
  // An offset and not a pointer, because the buffer moves as it grows during the parse.
  size_t offset;
  size_t size;
};

struct Document {
  std::vector<Node> nodes;
  std::string chars;
  std::vector<Span> spans;
  // In an array each entry is a node index. In an object the entries at even places are span
  // indexes of keys and those at odd places are node indexes of values, so a key must never be
  // looked up in `nodes`.
  std::vector<uint32_t> entries;

  // The view points into `chars` and ends with the next append, so it is meant for use once
  // parsing is done.
  std::string_view Text(uint32_t span) const {
    return std::string_view(chars).substr(spans[span].offset, spans[span].size);
  }
};

// Builds the tree from the bottom up: finished values wait in pending_ until their container
// closes and takes them as its children. The callbacks return true to let the parser go on.
class TreeHandler {
 public:
  // The largest size_t in these four switches off the parser's own limits on sizes; depth is
  // limited by the parse options.
  static constexpr size_t max_object_size = static_cast<size_t>(-1);
  static constexpr size_t max_array_size = static_cast<size_t>(-1);
  static constexpr size_t max_key_size = static_cast<size_t>(-1);
  static constexpr size_t max_string_size = static_cast<size_t>(-1);

  Document doc;

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code&) { return Open(Kind::kArray); }
  bool on_array_end(size_t, boost::system::error_code&) { return Close(); }
  bool on_object_begin(boost::system::error_code&) { return Open(Kind::kObject); }
  bool on_object_end(size_t, boost::system::error_code&) { return Close(); }
  bool on_string_part(std::string_view s, size_t, boost::system::error_code&) { return Part(s); }
  bool on_string(std::string_view s, size_t, boost::system::error_code&) {
    // The parser may deliver a string in pieces, the last of them here, so this piece is added to
    // what on_string_part collected before the text is closed.
    Part(s);
    return Leaf(Kind::kString);
  }
  bool on_key_part(std::string_view s, size_t, boost::system::error_code&) { return Part(s); }
  bool on_key(std::string_view s, size_t, boost::system::error_code&) {
    Part(s);
    // A key gets no node of its own; its span index waits among the pending values, directly
    // before the value that follows.
    pending_.push_back(EndText());
    return true;
  }
  bool on_number_part(std::string_view s, boost::system::error_code&) { return Part(s); }
  // The converted value is ignored and the digits are kept, so a long number loses no precision,
  // and 1.0 and 1 stay different.
  bool on_int64(int64_t, std::string_view s, boost::system::error_code&) { return Number(s); }
  bool on_uint64(uint64_t, std::string_view s, boost::system::error_code&) { return Number(s); }
  bool on_double(double, std::string_view s, boost::system::error_code&) { return Number(s); }
  bool on_bool(bool b, boost::system::error_code&) { return Leaf(b ? Kind::kTrue : Kind::kFalse); }
  bool on_null(boost::system::error_code&) { return Leaf(Kind::kNull); }
  bool on_comment_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_comment(std::string_view, boost::system::error_code&) { return true; }

 private:
  bool Part(std::string_view s) {
    // Only the first piece records where the text starts. Nothing else appends to the buffer until
    // EndText, so the pieces lie side by side.
    if (!open_text_) {
      text_start_ = doc.chars.size();
      open_text_ = true;
    }
    doc.chars.append(s);
    return true;
  }
  // Closes the text begun by the parts so far (an empty one when none).
  uint32_t EndText() {
    const size_t start = open_text_ ? text_start_ : doc.chars.size();
    open_text_ = false;
    doc.spans.push_back({start, doc.chars.size() - start});
    return static_cast<uint32_t>(doc.spans.size() - 1);
  }
  uint32_t Add(Node n) {
    doc.nodes.push_back(n);
    return static_cast<uint32_t>(doc.nodes.size() - 1);
  }
  bool Leaf(Kind kind) {
    Node n;
    n.kind = kind;
    if (kind == Kind::kNumber || kind == Kind::kString) n.text = EndText();
    pending_.push_back(Add(n));
    return true;
  }
  bool Number(std::string_view last) {
    Part(last);
    return Leaf(Kind::kNumber);
  }
  bool Open(Kind kind) {
    Node n;
    n.kind = kind;
    // The node is added before its children, which gives the root index 0. The present length of
    // pending_ marks where this container's children will begin.
    open_.push_back({Add(n), pending_.size()});
    return true;
  }
  bool Close() {
    // For `[1,[2]]` the nodes are 0 outer, 1 the number 1, 2 inner, 3 the number 2. Closing the
    // inner array moves 3 into `entries` and leaves 1, 2 pending; closing the outer one appends
    // those, so `entries` is 3, 1, 2 and the outer run begins at 1 with size 2. Inner runs are
    // stored first, which keeps the run of a container unbroken.
    auto [index, start] = open_.back();
    open_.pop_back();
    Node& n = doc.nodes[index];
    n.begin = static_cast<uint32_t>(doc.entries.size());
    n.size = static_cast<uint32_t>(pending_.size() - start);
    doc.entries.insert(doc.entries.end(), pending_.begin() + static_cast<ptrdiff_t>(start),
                       pending_.end());
    pending_.resize(start);
    pending_.push_back(index);
    return true;
  }

  bool open_text_ = false;
  size_t text_start_ = 0;
  std::vector<uint32_t> pending_;
  // The containers not yet closed, innermost last: the node index and the length of pending_ when
  // it was opened.
  std::vector<std::pair<uint32_t, size_t>> open_;
};

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there
// are not one.
size_t Utf8Length(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  size_t len = 0;
  uint32_t min = 0;
  if (b < 0x80) return 1;
  if ((b & 0xe0) == 0xc0) {
    len = 2;
    min = 0x80;
  } else if ((b & 0xf0) == 0xe0) {
    len = 3;
    min = 0x800;
  } else if ((b & 0xf8) == 0xf0) {
    len = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  // Must come before the loop, which reads the following bytes without a further check.
  if (i + len > s.size()) return 0;
  // Keeps the payload bits of the first byte: the mask is 0x1f for two bytes, 0x0f for three and
  // 0x07 for four.
  uint32_t cp = b & (0x7f >> len);
  for (size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3f);
  }
  // Refuses a value spelled with more bytes than it needs, as well as surrogates and values past
  // the Unicode range. The bytes c0 af give 0x2f, which is below the 0x80 that two bytes require,
  // so the answer is 0.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

bool Plain(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// Takes decoded text and writes it quoted. Plain runs are copied in one piece, and the loop then
// handles the single character that ended the run.
void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    size_t run = i;
    while (run < s.size() && Plain(static_cast<unsigned char>(s[run]))) ++run;
    if (run > i) {
      out.append(s.substr(i, run - i));
      i = run;
      if (i == s.size()) break;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const size_t len = Utf8Length(s, i);
      if (len == 0) {
        // Writes U+FFFD for one bad byte and moves on by one, so two bad bytes give two of them
        // and a valid character right after is still read.
        out.append("\xef\xbf\xbd");
        ++i;
      } else if (len == 3 && c == 0xe2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(s[i + 2]) == 0xa8 ||
                  static_cast<unsigned char>(s[i + 2]) == 0xa9)) {
        // The bytes e2 80 a8 and e2 80 a9 are the line and paragraph separators, the only
        // characters beyond ASCII that are escaped here.
        out.append(static_cast<unsigned char>(s[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029");
        i += 3;
      } else {
        out.append(s.substr(i, len));
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

// Members of an object in key order, the last of equal keys kept.
std::vector<std::pair<uint32_t, uint32_t>> SortedMembers(const Document& doc, const Node& n) {
  std::vector<std::pair<uint32_t, uint32_t>> members;
  members.reserve(n.size / 2);
  for (uint32_t k = 0; k + 1 < n.size; k += 2) {
    members.emplace_back(doc.entries[n.begin + k], doc.entries[n.begin + k + 1]);
  }
  // Compares the decoded keys byte by byte as unsigned values, so the spelling of a key's escapes
  // has no effect on its place.
  auto less = [&](const auto& a, const auto& b) { return doc.Text(a.first) < doc.Text(b.first); };
  if (!std::is_sorted(members.begin(), members.end(), less)) {
    // The sort must be stable: equal keys have to stay in the order of the text for the step below
    // to find the last one.
    std::stable_sort(members.begin(), members.end(), less);
  }
  // Of equal keys the last one counts; compacted in place.
  size_t kept = 0;
  // From {"b":1,"a":2,"b":3} the sorted members are a:2, b:1, b:3, and b:1 is dropped because its
  // neighbour has the same key.
  for (size_t k = 0; k < members.size(); ++k) {
    if (k + 1 < members.size() && doc.Text(members[k].first) == doc.Text(members[k + 1].first)) {
      continue;
    }
    members[kept++] = members[k];
  }
  members.resize(kept);
  return members;
}

// Uses its own stack of open containers instead of recursion, so deep nesting takes no call stack.
std::string Write(const Document& doc, uint32_t root) {
  struct Frame {
    uint32_t node;
    size_t next = 0;
    std::vector<std::pair<uint32_t, uint32_t>> members;  // objects only
  };
  std::string out;
  out.reserve(doc.chars.size() + doc.nodes.size() * 4);
  std::vector<Frame> stack;
  // Writes a leaf completely, but of a container just the opening bracket, and pushes a frame from
  // which the loop below goes on.
  auto emit = [&](uint32_t index) {
    const Node& n = doc.nodes[index];
    switch (n.kind) {
      case Kind::kNull:
        out.append("null");
        break;
      case Kind::kTrue:
        out.append("true");
        break;
      case Kind::kFalse:
        out.append("false");
        break;
      case Kind::kNumber:
        out.append(doc.Text(n.text));
        break;
      case Kind::kString:
        AppendString(out, doc.Text(n.text));
        break;
      case Kind::kArray:
        out.push_back('[');
        stack.push_back({index, 0, {}});
        break;
      case Kind::kObject:
        out.push_back('{');
        stack.push_back({index, 0, SortedMembers(doc, n)});
        break;
    }
  };
  emit(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    const Node& n = doc.nodes[f.node];
    if (n.kind == Kind::kArray) {
      if (f.next == n.size) {
        out.push_back(']');
        stack.pop_back();
        continue;
      }
      if (f.next > 0) out.push_back(',');
      // The position moves forward before emit runs, because emit may push a frame and so leave
      // `f` dangling; `f` must not be used after this call.
      emit(doc.entries[n.begin + f.next++]);
    } else {
      if (f.next == f.members.size()) {
        out.push_back('}');
        stack.pop_back();
        continue;
      }
      if (f.next > 0) out.push_back(',');
      // The pair is copied out for the same reason.
      auto [key, value] = f.members[f.next++];
      AppendString(out, doc.Text(key));
      out.push_back(':');
      emit(value);
    }
  }
  return out;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::string CanonicalJSON(std::string_view raw) {
  size_t b = 0, e = raw.size();
  while (b < e && IsSpace(raw[b])) ++b;
  while (e > b && IsSpace(raw[e - 1])) --e;
  // Blank input counts as an empty object, so it gives the same text as "{}".
  if (b == e) return "{}";
  const std::string_view text = raw.substr(b, e - b);

  boost::json::parse_options options;
  options.max_depth = kJsonMaxDepth;
  // Lets malformed UTF-8 through the parser, so that AppendString can replace it instead of the
  // whole text being handed back unchanged.
  options.allow_invalid_utf8 = true;
  boost::json::basic_parser<TreeHandler> p(options);
  boost::system::error_code ec;
  // False says that no more input follows, which lets a number at the very end of the text be
  // complete.
  const size_t used = p.write_some(false, text.data(), text.size(), ec);
  // The length test catches a second value after the first, as in `{}{}`. Input that cannot be
  // parsed comes back exactly as given, outer blanks included.
  if (ec || !p.done() || used != text.size() || p.handler().doc.nodes.empty()) {
    return std::string(raw);
  }
  const Document& doc = p.handler().doc;
  // The first node made is the root: a container opens before its
  // children are added.
  return Write(doc, 0);
}

// Gives back a result with `object` unset when the text is no single JSON object. Malformed UTF-8
// is such a case here, since it is not allowed in these options, unlike in CanonicalJSON.
SplitResult SplitMember(std::string_view raw, std::string_view name) {
  SplitResult out;
  boost::json::parse_options options;
  options.max_depth = kJsonMaxDepth;
  boost::json::basic_parser<TreeHandler> p(options);
  boost::system::error_code ec;
  const size_t used = p.write_some(false, raw.data(), raw.size(), ec);
  if (ec || !p.done()) return out;
  for (size_t i = used; i < raw.size(); ++i) {
    if (!IsSpace(raw[i])) return out;
  }
  Document& doc = p.handler().doc;
  if (doc.nodes.empty() || doc.nodes[0].kind != Kind::kObject) return out;
  out.object = true;
  Node& root = doc.nodes[0];
  // Rebuild the root's entries without every member of that name.
  std::vector<uint32_t> kept;
  for (uint32_t k = 0; k + 1 < root.size; k += 2) {
    const uint32_t key = doc.entries[root.begin + k];
    const uint32_t value = doc.entries[root.begin + k + 1];
    // Compares the decoded key, so an escaped spelling matches too. When the name is repeated,
    // each occurrence is removed and the last value stays in `member`.
    if (doc.Text(key) == name) {
      out.found = true;
      out.member = Write(doc, value);
      continue;
    }
    kept.push_back(key);
    kept.push_back(value);
  }
  // The kept entries become a new run at the end, and the old run is simply no longer referred to.
  // Taking "a" out of {"a":1,"b":2} moves the root from begin 0, size 4 to begin 4, size 2, which
  // gives the member `1` and the rest {"b":2}.
  root.begin = static_cast<uint32_t>(doc.entries.size());
  root.size = static_cast<uint32_t>(kept.size());
  doc.entries.insert(doc.entries.end(), kept.begin(), kept.end());
  out.rest = Write(doc, 0);
  return out;
}

// The payload counts byte for byte, so a blank or another key order changes the hash unless the
// caller passes canonical text.
std::string PayloadHash(std::string_view name, std::string_view payload) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const unsigned char zero = 0;
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, name.data(), name.size());
  // The zero byte marks the end of the name. Without it "ab" with "c" and "a" with "bc" would hash
  // the same bytes.
  EVP_DigestUpdate(ctx, &zero, 1);
  EVP_DigestUpdate(ctx, payload.data(), payload.size());
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  hex.reserve(len * 2);
  // SHA-256 gives 32 bytes, so the result is 64 lower-case hex digits, the high half of a byte
  // first.
  for (unsigned int i = 0; i < len; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xf]);
  }
  return hex;
}

}  // namespace zolvex::ops
