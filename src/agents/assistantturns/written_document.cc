#include "agents/assistantturns/written_document.h"

#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/kernel/json.h"

namespace zolvex::assistantturns {
namespace {

constexpr size_t kMaxWrittenDepth = 1000;
// Past this many members an object's keys are not searched for repeats
// one by one; such a document takes the decoded road.
constexpr size_t kMaxCheckedKeys = 256;

// Whether every byte is below 0x80, taken eight bytes at a time: the
// strings of a canvas document are most of its megabytes.
bool IsAscii(std::string_view s) {
  uint64_t high = 0;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, s.data() + i, sizeof word);
    high |= word;
  }
  for (; i < s.size(); ++i) high |= static_cast<unsigned char>(s[i]);
  return (high & 0x8080808080808080ULL) == 0;
}

// Follows the parse of a document and writes, token by token, what the
// writer would write for it, comparing each piece with the text at the
// point the writing has reached: the text is the writer's exactly when
// every piece matches and the writing ends where the text does. Since the
// two never differ, the writing's position is also the parser's, which
// gives the spans.
class WrittenFormReader {
 public:
  static constexpr size_t max_object_size = SIZE_MAX;
  static constexpr size_t max_array_size = SIZE_MAX;
  static constexpr size_t max_key_size = SIZE_MAX;
  static constexpr size_t max_string_size = SIZE_MAX;

  using ErrorCode = boost::system::error_code;

  explicit WrittenFormReader(std::string_view text) : text_(text) {}

  bool on_document_begin(ErrorCode&) { return true; }
  bool on_document_end(ErrorCode&) { return true; }
  bool on_object_begin(ErrorCode&) { return Open(true); }
  bool on_object_end(size_t, ErrorCode&) { return Close('}'); }
  bool on_array_begin(ErrorCode&) { return Open(false); }
  bool on_array_end(size_t, ErrorCode&) { return Close(']'); }
  bool on_key_part(std::string_view s, size_t, ErrorCode&) {
    part_.append(s);
    return true;
  }
  bool on_key(std::string_view s, size_t, ErrorCode&) { return Key(Whole(s)); }
  bool on_string_part(std::string_view s, size_t, ErrorCode&) {
    part_.append(s);
    return true;
  }
  bool on_string(std::string_view s, size_t, ErrorCode&) {
    const std::string_view value = Whole(s);
    if (!BeginValue(false)) return false;
    if (id_pending_) current_entry_id_ = std::string(value);
    id_pending_ = false;
    return ExpectString(value) && EndValue();
  }
  bool on_number_part(std::string_view, ErrorCode&) { return true; }
  bool on_int64(int64_t v, std::string_view, ErrorCode&) { return Integer(v); }
  bool on_uint64(uint64_t v, std::string_view, ErrorCode&) { return Integer(v); }
  bool on_double(double v, std::string_view, ErrorCode&) { return Scalar(WrittenDouble(v)); }
  bool on_bool(bool v, ErrorCode&) { return Scalar(v ? "true" : "false"); }
  bool on_null(ErrorCode&) { return Scalar("null"); }
  bool on_comment_part(std::string_view, ErrorCode&) { return false; }
  bool on_comment(std::string_view, ErrorCode&) { return false; }

  bool Finished() const { return stack_.empty() && done_ && pos_ == text_.size(); }
  WrittenDocument Take() { return std::move(doc_); }

 private:
  struct Frame {
    bool object = false;
    size_t count = 0;
    size_t keys_begin = 0;  // where its keys start in keys_
  };
  // Which graph list the top-level member being read is, if any.
  enum class List { kNone, kNodes, kConnections };

  std::string_view Whole(std::string_view last) {
    if (part_.empty()) return last;
    part_.append(last);
    joined_.swap(part_);
    part_.clear();
    return joined_;
  }
  bool Expect(std::string_view piece) {
    if (text_.compare(pos_, piece.size(), piece) != 0) return false;
    pos_ += piece.size();
    return true;
  }
  bool Expect(char c) {
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  std::vector<WrittenDocument::Entry>* ListOf(List l) {
    if (l == List::kNodes) return &*doc_.nodes;
    if (l == List::kConnections) return &*doc_.connections;
    return nullptr;
  }

  // The separator before a value and the bookkeeping of where it starts.
  bool BeginValue(bool container) {
    if (stack_.empty()) {
      // The document itself must be an object.
      return container && !done_;
    }
    Frame& top = stack_.back();
    if (!top.object) {
      if (top.count > 0 && !Expect(',')) return false;
      ++top.count;
    }
    if (stack_.size() == 2 && !top.object) {
      // An entry of a top-level array: kept when it is a graph list's.
      if (auto* entries = ListOf(list_)) {
        entries->push_back(WrittenDocument::Entry{TextSpan{pos_, 0}, std::nullopt});
      }
    }
    if (stack_.size() == 1) member_begin_ = pos_;
    if (stack_.size() == 3 && id_pending_ && container) id_pending_ = false;
    return true;
  }
  // The end of a value that began at BeginValue, at the current position.
  bool EndValue() {
    if (stack_.empty()) {
      done_ = true;
      return true;
    }
    if (stack_.size() == 1) {
      doc_.members.back().value = TextSpan{member_begin_, pos_ - member_begin_};
      list_ = List::kNone;
    } else if (stack_.size() == 2 && !stack_.back().object) {
      if (auto* entries = ListOf(list_)) {
        WrittenDocument::Entry& e = entries->back();
        e.text.size = pos_ - e.text.offset;
        e.id = std::move(current_entry_id_);
        current_entry_id_.reset();
      }
    }
    return true;
  }
  bool Scalar(std::string_view written) {
    if (!BeginValue(false)) return false;
    id_pending_ = false;
    return Expect(written) && EndValue();
  }
  // The writer's shortest form of a double is dear to find, and a canvas
  // repeats its sizes and positions: the last forms are kept by value.
  std::string_view WrittenDouble(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    DoubleForm& slot = doubles_[(bits ^ (bits >> 29) ^ (bits >> 47)) % doubles_.size()];
    if (!slot.used || slot.bits != bits) {
      slot = DoubleForm{true, bits, FormatJsonDouble(v)};
    }
    return slot.text;
  }
  template <typename Int>
  bool Integer(Int v) {
    // Integers are written in plain decimal.
    char buffer[24];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, v).ptr;
    return Scalar(std::string_view(buffer, end - buffer));
  }
  // A string as the writer writes it: a text of printable ASCII other than
  // the quote and the backslash stands as it is between its quotes.
  bool ExpectString(std::string_view s) {
    if (!Expect('"')) return false;
    // A text without escapes is handed over where it stands in the input,
    // which holds no quote, backslash or control byte inside it: when it is
    // ASCII, it is the writer's as it stands.
    const bool in_place = s.data() == text_.data() + pos_;
    bool plain = IsAscii(s);
    if (plain && !in_place) {
      for (const char ch : s) {
        if (static_cast<unsigned char>(ch) < 0x20 || ch == '"' || ch == '\\') {
          plain = false;
          break;
        }
      }
    }
    --pos_;
    if (plain && in_place && pos_ + s.size() + 2 <= text_.size() &&
        text_[pos_ + s.size() + 1] == '"') {
      pos_ += s.size() + 2;
      return true;
    }
    if (plain) return Expect('"') && Expect(s) && Expect('"');
    scratch_.clear();
    AppendJsonString(scratch_, s);
    return Expect(scratch_);
  }
  bool Open(bool object) {
    if ((stack_.empty() && !object) || !BeginValue(true)) return false;
    if (stack_.size() >= kMaxWrittenDepth) return false;
    if (stack_.size() == 1 && !object) {
      // A top-level array: a graph list when its key names one.
      const std::string& key = doc_.members.back().key;
      if (key == "nodes" && !doc_.nodes) {
        doc_.nodes.emplace();
        list_ = List::kNodes;
      } else if (key == "connections" && !doc_.connections) {
        doc_.connections.emplace();
        list_ = List::kConnections;
      }
    }
    if (!Expect(object ? '{' : '[')) return false;
    stack_.push_back(Frame{object, 0, keys_.size()});
    return true;
  }
  bool Close(char c) {
    if (!Expect(c)) return false;
    keys_.resize(stack_.back().keys_begin);
    stack_.pop_back();
    return EndValue();
  }
  bool Key(std::string_view key) {
    Frame& top = stack_.back();
    if (top.count > 0 && !Expect(',')) return false;
    ++top.count;
    const size_t begin = pos_;
    if (!ExpectString(key)) return false;
    // Each key has one spelling in the writer's form, so a repeat shows as
    // the same text.
    const std::string_view written = text_.substr(begin, pos_ - begin);
    if (keys_.size() - top.keys_begin >= kMaxCheckedKeys) return false;
    for (size_t i = top.keys_begin; i < keys_.size(); ++i) {
      if (keys_[i] == written) return false;
    }
    keys_.push_back(written);
    if (!Expect(':')) return false;
    if (stack_.size() == 1) doc_.members.push_back(WrittenDocument::Member{std::string(key), {}});
    // The "id" of a graph list's object entry.
    id_pending_ = stack_.size() == 3 && list_ != List::kNone && key == "id";
    return true;
  }

  std::string_view text_;
  size_t pos_ = 0;
  bool done_ = false;
  std::vector<Frame> stack_;
  struct DoubleForm {
    bool used = false;
    uint64_t bits = 0;
    std::string text;
  };
  std::array<DoubleForm, 64> doubles_;
  // The keys of the open objects as written, each object's after its
  // parent's.
  std::vector<std::string_view> keys_;
  std::string part_, joined_, scratch_;
  WrittenDocument doc_;
  List list_ = List::kNone;
  size_t member_begin_ = 0;
  bool id_pending_ = false;
  std::optional<std::string> current_entry_id_;
};

// How deep the scan follows a document before it leaves the text to the
// parser's road; canvases are a few levels deep.
constexpr size_t kMaxScannedDepth = 64;

// The length of the UTF-8 character at s[i] when the writer writes it as it
// stands (valid UTF-8: no overlong form, no surrogate, nothing past
// U+10FFFF, and not U+2028 or U+2029, which it escapes), or 0.
size_t KeptCharacterLength(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  auto tail = [&](size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  const unsigned char c = b(0);
  if (c < 0xC2) return 0;
  if (c <= 0xDF) return tail(1) ? 2 : 0;
  if (c <= 0xEF) {
    if (!tail(1) || !tail(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;
    if (c == 0xED && b(1) >= 0xA0) return 0;
    if (c == 0xE2 && b(1) == 0x80 && (b(2) == 0xA8 || b(2) == 0xA9)) return 0;
    return 3;
  }
  if (c <= 0xF4) {
    if (!tail(1) || !tail(2) || !tail(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;
    if (c == 0xF4 && b(1) >= 0x90) return 0;
    return 4;
  }
  return 0;
}

// Where the run of bytes the writer copies as they stand (printable ASCII
// other than the quote and the backslash) that starts at `i` ends.
size_t PlainRunEnd(std::string_view s, size_t i) {
  const char* p = s.data();
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  // Signed, so the bytes from 0x80 up count as below the blank too.
  const __m128i blank = _mm_set1_epi8(0x20);
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i stop =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmplt_epi8(v, blank));
    if (const int mask = _mm_movemask_epi8(stop); mask != 0) return i + __builtin_ctz(mask);
  }
#endif
  for (; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
  }
  return i;
}

// A one-pass read of a document in the writer's form, without the parser:
// each token is checked as the writer would write it while the spans are
// taken. It settles the common texts only; anything it does not take
// (Scan returns nullopt) goes to the parser's road, which then decides.
class WrittenFormScan {
 public:
  explicit WrittenFormScan(std::string_view text) : text_(text) {}

  std::optional<WrittenDocument> Scan() {
    WrittenDocument doc;
    if (!Eat('{')) return std::nullopt;
    keys_.clear();
    if (!Eat('}')) {
      do {
        std::string_view key;
        if (!Key(0, key)) return std::nullopt;
        doc.members.push_back(WrittenDocument::Member{std::string(key), {}});
        const size_t begin = pos_;
        std::optional<std::vector<WrittenDocument::Entry>>* list = key == "nodes" ? &doc.nodes
                                                                   : key == "connections"
                                                                       ? &doc.connections
                                                                       : nullptr;
        if (list != nullptr && Peek() == '[') {
          list->emplace();
          if (!Entries(**list)) return std::nullopt;
        } else if (!Value(1)) {
          return std::nullopt;
        }
        doc.members.back().value = TextSpan{begin, pos_ - begin};
      } while (Eat(','));
      if (!Eat('}')) return std::nullopt;
    }
    if (pos_ != text_.size()) return std::nullopt;
    return doc;
  }

 private:
  char Peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  bool Eat(char c) {
    if (Peek() != c) return false;
    ++pos_;
    return true;
  }
  bool Literal(std::string_view word) {
    if (text_.compare(pos_, word.size(), word) != 0) return false;
    pos_ += word.size();
    return true;
  }

  // A graph list's entries, each with its span and, for an object, the
  // text of its "id".
  bool Entries(std::vector<WrittenDocument::Entry>& entries) {
    if (!Eat('[')) return false;
    if (Eat(']')) return true;
    do {
      WrittenDocument::Entry e{TextSpan{pos_, 0}, std::nullopt};
      if (!(Peek() == '{' ? Object(3, &e.id) : Value(2))) return false;
      e.text.size = pos_ - e.text.offset;
      entries.push_back(std::move(e));
    } while (Eat(','));
    return Eat(']');
  }

  // A value inside a container `depth` deep.
  bool Value(size_t depth) {
    switch (Peek()) {
      case '{':
        return Object(depth + 1, nullptr);
      case '[':
        return Array(depth + 1);
      case '"': {
        std::string_view ignored;
        return String(ignored);
      }
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        return Number();
    }
  }
  bool Array(size_t depth) {
    if (depth > kMaxScannedDepth || !Eat('[')) return false;
    if (Eat(']')) return true;
    do {
      if (!Value(depth)) return false;
    } while (Eat(','));
    return Eat(']');
  }
  // An object; `id`, when given, takes the text of its "id" member.
  bool Object(size_t depth, std::optional<std::string>* id) {
    if (depth > kMaxScannedDepth || !Eat('{')) return false;
    const size_t keys_begin = keys_.size();
    bool ok = true;
    if (!Eat('}')) {
      do {
        std::string_view key;
        if (!Key(keys_begin, key)) {
          ok = false;
          break;
        }
        if (id != nullptr && key == "id" && Peek() == '"') {
          std::string_view value;
          if (!String(value)) {
            ok = false;
            break;
          }
          *id = std::string(value);
        } else if (!Value(depth)) {
          ok = false;
          break;
        }
      } while (Eat(','));
      ok = ok && Eat('}');
    }
    keys_.resize(keys_begin);
    return ok;
  }
  // A member's name and its colon, refused when the object already has it.
  bool Key(size_t keys_begin, std::string_view& key) {
    if (!String(key) || !Eat(':')) return false;
    if (keys_.size() - keys_begin >= kMaxCheckedKeys) return false;
    for (size_t i = keys_begin; i < keys_.size(); ++i) {
      if (keys_[i] == key) return false;
    }
    keys_.push_back(key);
    return true;
  }
  // A string without escapes, which is then its own text.
  bool String(std::string_view& value) {
    if (!Eat('"')) return false;
    const size_t begin = pos_;
    size_t i = begin;
    for (;;) {
      i = PlainRunEnd(text_, i);
      if (i >= text_.size()) return false;
      const unsigned char c = static_cast<unsigned char>(text_[i]);
      if (c == '"') break;
      if (c < 0x80) return false;  // an escape or a control byte
      const size_t len = KeptCharacterLength(text_, i);
      if (len == 0) return false;
      i += len;
    }
    value = text_.substr(begin, i - begin);
    pos_ = i + 1;
    return true;
  }
  // An integer of at most 18 digits stands as the writer writes it; other
  // numbers are checked against the writer's form of their parse, kept by
  // their text, since a canvas repeats its sizes.
  bool Number() {
    const size_t begin = pos_;
    size_t i = pos_;
    bool integer = true;
    for (; i < text_.size(); ++i) {
      const char c = text_[i];
      if (c >= '0' && c <= '9') continue;
      if (c == '-' && i == begin) continue;
      if (c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-') {
        integer = false;
        continue;
      }
      break;
    }
    const std::string_view token = text_.substr(begin, i - begin);
    pos_ = i;
    const size_t sign = !token.empty() && token[0] == '-' ? 1 : 0;
    const size_t digits = token.size() - sign;
    if (integer && digits > 0 && digits <= 18) {
      // No leading zero, and no "-0", which is not an integer's writing.
      return token[sign] != '0' || (digits == 1 && sign == 0);
    }
    if (token.empty()) return false;
    uint64_t hash = 1469598103934665603ULL;
    for (const char c : token) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    NumberForm& slot = numbers_[hash % numbers_.size()];
    if (!slot.used || slot.text != token) {
      slot = NumberForm{true, std::string(token), WrittenNumber(token)};
    }
    return slot.written;
  }
  // Whether the writer writes the number `token` parses to as `token`.
  static bool WrittenNumber(std::string_view token) {
    auto parsed = ParseJson(token);
    if (!parsed) return false;
    char buffer[24];
    if (parsed->is_int64()) {
      return token ==
             std::string_view(
                 buffer,
                 std::to_chars(buffer, buffer + sizeof buffer, parsed->get_int64()).ptr - buffer);
    }
    if (parsed->is_uint64()) {
      return token ==
             std::string_view(
                 buffer,
                 std::to_chars(buffer, buffer + sizeof buffer, parsed->get_uint64()).ptr - buffer);
    }
    return parsed->is_double() && FormatJsonDouble(parsed->get_double()) == token;
  }

  struct NumberForm {
    bool used = false;
    std::string text;
    bool written = false;
  };
  std::string_view text_;
  size_t pos_ = 0;
  // The names of the open objects, each object's after its parent's.
  std::vector<std::string_view> keys_;
  std::array<NumberForm, 64> numbers_;
};

}  // namespace

std::optional<WrittenDocument> ReadWrittenDocument(std::string_view text) {
  if (std::optional<WrittenDocument> scanned = WrittenFormScan(text).Scan()) return scanned;
  return ReadWrittenDocumentByParse(text);
}

std::optional<WrittenDocument> ReadWrittenDocumentByParse(std::string_view text) {
  boost::json::parse_options options;
  options.max_depth = kJsonMaxDepth;
  boost::json::basic_parser<WrittenFormReader> p(options, text);
  boost::system::error_code ec;
  const size_t used = p.write_some(false, text.data(), text.size(), ec);
  if (ec || used != text.size() || !p.handler().Finished()) return std::nullopt;
  return p.handler().Take();
}

}  // namespace zolvex::assistantturns
