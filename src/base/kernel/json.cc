#include "base/kernel/json.h"

#include <algorithm>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/stream_parser.hpp>
#include <charconv>
#include <cmath>
#include <memory>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/kernel/utf8.h"

namespace zolvex {

namespace {

JsonParsePosition PositionAt(std::string_view text, size_t offset) {
  JsonParsePosition pos;
  pos.offset = std::min(offset, text.size());
  size_t line_start = 0;
  for (size_t i = 0; i < pos.offset; ++i) {
    if (text[i] == '\n') {
      ++pos.line;
      line_start = i + 1;
    }
  }
  // Count characters by their lead bytes, so a column means the same to a
  // reader of Chinese text as of ASCII.
  for (size_t i = line_start; i < pos.offset; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++pos.column;
  }
  return pos;
}

}  // namespace

Result<json::value> ParseJson(std::string_view text, const JsonParseOptions& options) {
  json::parse_options po;
  po.max_depth = options.max_depth;
  po.allow_comments = options.allow_comments;
  po.allow_trailing_commas = options.allow_trailing_commas;
  boost::system::error_code ec;
  // The parser's own stack starts in this buffer: most texts parsed are
  // small (a request body, a row's column), and would otherwise pay a heap
  // allocation for it on every parse.
  unsigned char temp[2048];
  json::stream_parser parser({}, po, temp, sizeof temp);
  parser.reset(options.storage);
  size_t used = parser.write(text.data(), text.size(), ec);
  if (!ec) parser.finish(ec);
  if (ec) {
    JsonParsePosition pos = PositionAt(text, used);
    pos.too_deep = ec == json::error::too_deep;
    std::string message = "invalid JSON: " + ec.message() + " at line " + std::to_string(pos.line) +
                          " column " + std::to_string(pos.column);
    return Fail(Error::WithDetail(pos, std::move(message)));
  }
  return parser.release();
}

Result<json::object> ParseJsonObject(std::string_view text, const JsonParseOptions& options) {
  ZX_ASSIGN_OR_RETURN(json::value v, ParseJson(text, options));
  if (!v.is_object()) return Fail("invalid JSON: not an object");
  return std::move(v.as_object());
}

namespace {

// Whether byte `c` is written as it stands in a plain run: no control
// character, no byte of a multi-byte character, no quote or backslash and,
// with `escape_html`, none of the three HTML characters.
constexpr bool PlainByteRule(unsigned char c, bool escape_html) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' &&
         !(escape_html && (c == '<' || c == '>' || c == '&'));
}

// The rule as a table, one row for each escape_html: the tail of a short
// text is tested a byte at a time, so one load beats six comparisons.
struct PlainBytes {
  bool plain[2][256];
};
constexpr PlainBytes kPlainBytes = [] {
  PlainBytes t{};
  for (int html = 0; html < 2; ++html) {
    for (int c = 0; c < 256; ++c) {
      t.plain[html][c] = PlainByteRule(static_cast<unsigned char>(c), html != 0);
    }
  }
  return t;
}();

inline bool PlainByte(unsigned char c, bool escape_html) {
  return kPlainBytes.plain[escape_html ? 1 : 0][c];
}

#if defined(__SSE2__)
// The bytes of `b` a plain run stops at, one bit each.
template <bool kEscapeHtml>
inline unsigned StopMask(__m128i b) {
  // Signed, so that bytes from 0x80 up are below 0x20 too.
  __m128i hit = _mm_or_si128(
      _mm_cmplt_epi8(b, _mm_set1_epi8(0x20)),
      _mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8('"')), _mm_cmpeq_epi8(b, _mm_set1_epi8('\\'))));
  if constexpr (kEscapeHtml) {
    hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8('<')),
                                         _mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8('>')),
                                                      _mm_cmpeq_epi8(b, _mm_set1_epi8('&')))));
  }
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}
#endif

// Copies the run at the start of `s` that needs no escaping to `dst`, which
// has room for all of `s`, and returns its length. Sixty-four bytes are
// tested and stored at a step (documents carry long plain texts), so the
// text is read once instead of once to find the run and again to copy it;
// the bytes of a step past the run are stored too but lie beyond what the
// caller keeps.
template <bool kEscapeHtml>
size_t CopyPlainRun(char* dst, std::string_view s) {
  size_t n = 0;
  const char* src = s.data();
#if defined(__SSE2__)
  auto load = [&](size_t at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + at));
  };
  auto store = [&](size_t at, __m128i b) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + at), b);
  };
  while (n + 64 <= s.size()) {
    const __m128i b0 = load(n), b1 = load(n + 16), b2 = load(n + 32), b3 = load(n + 48);
    store(n, b0);
    store(n + 16, b1);
    store(n + 32, b2);
    store(n + 48, b3);
    const uint64_t mask =
        uint64_t{StopMask<kEscapeHtml>(b0)} | uint64_t{StopMask<kEscapeHtml>(b1)} << 16 |
        uint64_t{StopMask<kEscapeHtml>(b2)} << 32 | uint64_t{StopMask<kEscapeHtml>(b3)} << 48;
    if (mask != 0) return n + static_cast<size_t>(__builtin_ctzll(mask));
    n += 64;
  }
  while (n + 16 <= s.size()) {
    const __m128i b = load(n);
    store(n, b);
    const unsigned mask = StopMask<kEscapeHtml>(b);
    if (mask != 0) return n + static_cast<size_t>(__builtin_ctz(mask));
    n += 16;
  }
#endif
  for (; n < s.size() && PlainByte(static_cast<unsigned char>(src[n]), kEscapeHtml); ++n) {
    dst[n] = src[n];
  }
  return n;
}

// Appends the run at the start of `s` that needs no escaping and returns
// its length. Room for all of `s` is made first, as most texts need no
// escape at all; the string keeps only the run.
size_t AppendPlainRun(std::string& out, std::string_view s, bool escape_html) {
  size_t run = 0;
  const size_t at = out.size();
  out.resize_and_overwrite(at + s.size(), [&](char* p, size_t) {
    run = escape_html ? CopyPlainRun<true>(p + at, s) : CopyPlainRun<false>(p + at, s);
    return at + run;
  });
  return run;
}

// The length of the character beyond ASCII at s[i] when it is written as it
// stands, or 0: at the end, at an ASCII byte, at bytes that are no UTF-8
// (DecodeRune's rule: no overlong form, no surrogate, nothing past
// U+10FFFF) and at U+2028 and U+2029, which take escapes. Written out here
// rather than calling DecodeRune so that a text of Chinese characters is
// checked without a call per character.
inline size_t KeptCharacterLength(std::string_view s, size_t i) {
  if (i >= s.size()) return 0;
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  auto tail = [&](size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  const unsigned char c = b(0);
  if (c < 0xC2) return 0;  // ASCII, a stray continuation byte or an overlong lead
  if (c <= 0xDF) return tail(1) ? 2 : 0;
  if (c <= 0xEF) {
    if (!tail(1) || !tail(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;                                     // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;                                    // surrogate
    if (c == 0xE2 && b(1) == 0x80 && (b(2) == 0xA8 || b(2) == 0xA9)) return 0;  // U+2028, U+2029
    return 3;
  }
  if (c <= 0xF4) {
    if (!tail(1) || !tail(2) || !tail(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

// `short_bf`: backspace and form feed as "\\b" and "\\f"; without it they
// take the six-character form like the other control characters. `lead`
// and `trail`, when not 0, are written just before and after the text (a
// member's comma and colon); only a member's name takes them (`kFramed`),
// so a plain text pays for no test of them. `raw_replacement`: bytes that
// are no UTF-8 become the replacement character itself, not its escape.
template <bool kFramed = false>
void AppendJsonStringForm(std::string& out, std::string_view s, bool escape_html, bool short_bf,
                          char lead = 0, char trail = 0, bool raw_replacement = false) {
  static constexpr char kHex[] = "0123456789abcdef";
  // The lead, the opening quote, the plain run at the start and, when that
  // run is the whole text (most names and values), the closing quote and
  // the trail go in one append.
  size_t i = 0;
  const size_t at = out.size();
  out.resize_and_overwrite(at + s.size() + 4, [&](char* p, size_t) {
    size_t q = at;
    if (kFramed && lead != 0) p[q++] = lead;
    p[q++] = '"';
    i = escape_html ? CopyPlainRun<true>(p + q, s) : CopyPlainRun<false>(p + q, s);
    q += i;
    if (i < s.size()) return q;
    p[q++] = '"';
    if (kFramed) p[q++] = trail;
    return q;
  });
  if (i == s.size()) return;
  while (i < s.size()) {
    if (PlainByte(static_cast<unsigned char>(s[i]), escape_html)) {
      i += AppendPlainRun(out, s.substr(i), escape_html);
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
        case '\f':
          if (short_bf) {
            out += c == '\b' ? "\\b" : "\\f";
            break;
          }
          [[fallthrough]];
        default:
          if (c < 0x20 || (escape_html && (c == '<' || c == '>' || c == '&'))) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // A run of characters beyond ASCII (a Chinese text is one long run)
    // is copied in one append once its end is found.
    size_t end = i;
    for (size_t len; (len = KeptCharacterLength(s, end)) != 0;) end += len;
    if (end > i) {
      out.append(s.data() + i, end - i);
      i = end;
      continue;
    }
    size_t len;
    const int32_t r = DecodeRune(s, i, len);
    if (r < 0) {
      out += raw_replacement ? std::string_view("\xEF\xBF\xBD") : std::string_view("\\ufffd");
    } else {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    }
    i += len;
  }
  out.push_back('"');
  if (kFramed) out.push_back(trail);
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s, bool escape_html) {
  AppendJsonStringForm(out, s, escape_html, true);
}

void AppendJsonStringAsValue(std::string& out, std::string_view s) {
  AppendJsonStringForm(out, s, false, true, 0, 0, true);
}

namespace {

// FormatJsonDouble's text appended to `out`. Canvas documents hold tens of
// thousands of numbers, so the digits are laid out in a buffer on the
// stack rather than in strings of their own.
void AppendJsonDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  const double a = std::fabs(d);
  // Shortest digits that read back, in scientific form; the fixed range is
  // then spelt out from those digits. Asking to_chars for fixed notation
  // would print the exact binary value above 2^53 (12345678901234567168),
  // where documents written elsewhere carry the shortest digits padded with
  // zeros (12345678901234567000), and canonical texts must agree.
  const char* end = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific).ptr;
  const char* e = std::find(static_cast<const char*>(buf), end, 'e');
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // e-07 -> e-7, as encoding/json writes it.
    const size_t n = static_cast<size_t>(end - buf);
    if (n >= 4 && end[-4] == 'e' && end[-3] == '-' && end[-2] == '0') {
      out.append(buf, n - 2);
      out.push_back(end[-1]);
    } else {
      out.append(buf, n);
    }
    return;
  }
  int exp = 0;
  std::from_chars(e + 1 + (e[1] == '+' ? 1 : 0), end, exp);
  const char* p = buf;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[32];
  size_t n = 0;
  for (; p < e; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits, n);
  } else if (static_cast<size_t>(exp) + 1 >= n) {
    out.append(digits, n);
    out.append(static_cast<size_t>(exp) + 1 - n, '0');
  } else {
    out.append(digits, static_cast<size_t>(exp) + 1);
    out.push_back('.');
    out.append(digits + exp + 1, n - static_cast<size_t>(exp) - 1);
  }
}

// An integer's decimal text appended to `out`.
template <typename Int>
void AppendInteger(std::string& out, Int v) {
  char buf[24];
  // By length: the append of two pointers goes through a general replace.
  const char* end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out.append(buf, static_cast<size_t>(end - buf));
}

}  // namespace

void AppendJsonInt(std::string& out, int64_t v) { AppendInteger(out, v); }

std::string FormatJsonDouble(double d) {
  std::string out;
  AppendJsonDouble(out, d);
  return out;
}

std::string FormatGeneralDouble(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  size_t e = sci.find('e');
  int exp = std::stoi(sci.substr(e + 1));
  if (exp < -4 || exp >= 6) return sci;
  res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

namespace {

// A stack of trivially copyable entries whose first `kInline` live inside
// it, so that writing a shallow value (most of them: a call's arguments, a
// list's summary) allocates nothing for its bookkeeping; a deeper one moves
// to the heap, doubling as it grows.
template <class T, size_t kInline>
class ShallowStack {
 public:
  ShallowStack() = default;
  ShallowStack(const ShallowStack&) = delete;
  ShallowStack& operator=(const ShallowStack&) = delete;

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  T& back() { return data_[size_ - 1]; }
  T& operator[](size_t i) { return data_[i]; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  void pop_back() { --size_; }
  void resize_down(size_t n) { size_ = n; }
  void push_back(const T& v) {
    if (size_ == capacity_) Grow();
    data_[size_++] = v;
  }

 private:
  // The inline entries are left unset until pushed: zeroing them would cost
  // a shallow writing more than its whole bookkeeping.
  union Room {
    Room() {}
    T items[kInline];
  };

  void Grow() {
    auto bigger = std::make_unique_for_overwrite<T[]>(capacity_ * 2);
    std::copy(data_, data_ + size_, bigger.get());
    heap_ = std::move(bigger);
    data_ = heap_.get();
    capacity_ *= 2;
  }

  Room inline_;
  std::unique_ptr<T[]> heap_;
  T* data_ = inline_.items;
  size_t size_ = 0;
  size_t capacity_ = kInline;
};

// One open container: exactly one of `obj` and `arr` is set.
struct Frame {
  const json::object* obj = nullptr;
  const json::array* arr = nullptr;
  size_t index = 0;
  // Sorted objects only: where the object's members start in the writer's
  // member stack, in output order; other objects are written in their own
  // order, straight from the object.
  size_t members = 0;
};

// Open containers this deep are kept without a heap allocation.
constexpr size_t kInlineFrames = 32;
using Frames = ShallowStack<Frame, kInlineFrames>;
using SortedMembers = ShallowStack<const json::key_value_pair*, 64>;

void Newline(std::string& out, int indent, size_t depth) {
  if (indent <= 0) return;
  out.push_back('\n');
  out.append(depth * static_cast<size_t>(indent), ' ');
}

// ECMAScript's number to text: Go's form (the same digits and exponent
// rule) except that negative zero is "0".
std::string HashFormNumber(double d) {
  if (d == 0) return "0";
  return FormatJsonDouble(d);
}

// How a writer spells numbers and control characters beyond its options.
struct Form {
  // Every number as a double in the ECMAScript form, and backspace and
  // form feed as \u escapes: the text a document hash is taken over.
  bool hash = false;
  // Backspace and form feed as \b and \f even in the double-number form.
  bool short_bf = true;
};

void WriteScalar(std::string& out, const json::value& v, const JsonWriteOptions& o,
                 const Form& form) {
  switch (v.kind()) {
    case json::kind::null:
      out += "null";
      break;
    case json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case json::kind::int64:
      if (form.hash) {
        out += HashFormNumber(static_cast<double>(v.get_int64()));
      } else {
        AppendInteger(out, v.get_int64());
      }
      break;
    case json::kind::uint64:
      if (form.hash) {
        out += HashFormNumber(static_cast<double>(v.get_uint64()));
      } else {
        AppendInteger(out, v.get_uint64());
      }
      break;
    case json::kind::double_:
      if (form.hash) {
        out += HashFormNumber(v.get_double());
      } else {
        AppendJsonDouble(out, v.get_double());
      }
      break;
    case json::kind::string: {
      const json::string& s = v.get_string();
      AppendJsonStringForm(out, std::string_view(s.data(), s.size()), o.escape_html, form.short_bf);
      break;
    }
    default:
      break;
  }
}

using ValueStack = ShallowStack<const json::value*, 64>;

// About the compact length of the values on `stack`, from one walk over
// them, so that a large document is written into one buffer instead of
// growing into ever larger fresh ones.
size_t EstimatedLength(ValueStack& stack, size_t n) {
  while (!stack.empty()) {
    const json::value* v = stack.back();
    stack.pop_back();
    switch (v->kind()) {
      case json::kind::object:
        n += 2;
        for (const auto& kv : v->get_object()) {
          n += kv.key().size() + 4;
          stack.push_back(&kv.value());
        }
        break;
      case json::kind::array:
        n += 2;
        for (const json::value& e : v->get_array()) {
          n += 1;
          stack.push_back(&e);
        }
        break;
      case json::kind::string:
        n += v->get_string().size() + 2;
        break;
      default:
        n += 8;
    }
  }
  return n;
}

void OpenObject(std::string& out, Frames& stack, SortedMembers& sorted, const json::object& obj,
                const JsonWriteOptions& o) {
  Frame f{.obj = &obj, .members = sorted.size()};
  if (o.sort_keys) {
    for (const auto& kv : obj) sorted.push_back(&kv);
    std::sort(sorted.begin() + f.members, sorted.end(), [](auto* a, auto* b) {
      return std::string_view(a->key()) < std::string_view(b->key());
    });
  }
  out.push_back('{');
  stack.push_back(f);
}

// Writes the containers stacked above `stack`'s bottom until it is empty.
void AppendOpenFrames(std::string& out, Frames& stack, SortedMembers& sorted,
                      const JsonWriteOptions& o, const Form& form) {
  auto open = [&](const json::value& v) {
    if (v.is_object()) {
      OpenObject(out, stack, sorted, v.get_object(), o);
    } else if (v.is_array()) {
      out.push_back('[');
      stack.push_back(Frame{.arr = &v.get_array()});
    } else {
      WriteScalar(out, v, o, form);
    }
  };
  while (!stack.empty()) {
    Frame& f = stack.back();
    const json::value* child = nullptr;
    if (f.obj != nullptr) {
      const json::object& obj = *f.obj;
      if (f.index == obj.size()) {
        bool empty = obj.empty();
        sorted.resize_down(f.members);
        stack.pop_back();
        if (!empty) Newline(out, o.indent, stack.size());
        out.push_back('}');
        continue;
      }
      const json::key_value_pair* kv =
          o.sort_keys ? sorted[f.members + f.index] : obj.begin() + f.index;
      const std::string_view key(kv->key());
      if (o.indent > 0) {
        if (f.index > 0) out.push_back(',');
        Newline(out, o.indent, stack.size());
        AppendJsonStringForm(out, key, o.escape_html, form.short_bf);
        out += ": ";
      } else {
        // Compact, the comma and colon go in the name's own append.
        AppendJsonStringForm<true>(out, key, o.escape_html, form.short_bf, f.index > 0 ? ',' : 0,
                                   ':');
      }
      ++f.index;
      child = &kv->value();
    } else {
      const json::array& arr = *f.arr;
      if (f.index == arr.size()) {
        bool empty = arr.empty();
        stack.pop_back();
        if (!empty) Newline(out, o.indent, stack.size());
        out.push_back(']');
        continue;
      }
      if (f.index > 0) out.push_back(',');
      Newline(out, o.indent, stack.size());
      child = &arr[f.index++];
    }
    open(*child);
  }
}

void AppendJsonForm(std::string& out, const json::value& root, const JsonWriteOptions& o,
                    const Form& form) {
  if (o.indent == 0 && (root.is_object() || root.is_array())) {
    ValueStack values;
    values.push_back(&root);
    out.reserve(out.size() + EstimatedLength(values, 0) + 64);
  }
  Frames stack;
  SortedMembers sorted;
  if (root.is_object()) {
    OpenObject(out, stack, sorted, root.get_object(), o);
  } else if (root.is_array()) {
    out.push_back('[');
    stack.push_back(Frame{.arr = &root.get_array()});
  } else {
    WriteScalar(out, root, o, form);
  }
  AppendOpenFrames(out, stack, sorted, o, form);
}

// The same writing for an object at the top, which a caller holds as an
// object: making a value of it first would copy the whole tree.
void AppendJsonForm(std::string& out, const json::object& root, const JsonWriteOptions& o,
                    const Form& form) {
  if (o.indent == 0) {
    ValueStack values;
    size_t keys = 2;
    for (const auto& kv : root) {
      keys += kv.key().size() + 4;
      values.push_back(&kv.value());
    }
    out.reserve(out.size() + EstimatedLength(values, keys) + 64);
  }
  Frames stack;
  SortedMembers sorted;
  OpenObject(out, stack, sorted, root, o);
  AppendOpenFrames(out, stack, sorted, o, form);
}

template <class Root>
std::string WriteJsonForm(const Root& root, const JsonWriteOptions& o, const Form& form) {
  std::string out;
  AppendJsonForm(out, root, o, form);
  return out;
}

}  // namespace

std::string WriteJson(const json::value& root, const JsonWriteOptions& o) {
  return WriteJsonForm(root, o, Form{});
}

void AppendJson(std::string& out, const json::value& v, const JsonWriteOptions& o) {
  AppendJsonForm(out, v, o, Form{});
}

namespace json_detail {

std::string WriteJsonObject(const json::object& root, const JsonWriteOptions& o) {
  return WriteJsonForm(root, o, Form{});
}

void AppendJsonObject(std::string& out, const json::object& root, const JsonWriteOptions& o) {
  AppendJsonForm(out, root, o, Form{});
}

}  // namespace json_detail

std::string WriteHashFormJson(const json::value& v) {
  return WriteJsonForm(v, JsonWriteOptions{.sort_keys = true, .escape_html = true},
                       Form{.hash = true, .short_bf = false});
}

std::string WriteDoubleFormJson(const json::value& v) {
  return WriteJsonForm(v, JsonWriteOptions{.sort_keys = true, .escape_html = true},
                       Form{.hash = true, .short_bf = true});
}

std::string WriteCanonicalJson(const json::value& v) {
  return WriteJson(v, JsonWriteOptions{.sort_keys = true, .escape_html = true});
}

std::string StringValue(const json::value* v) {
  if (v == nullptr || v->is_null()) return {};
  switch (v->kind()) {
    case json::kind::string:
      return std::string(v->get_string());
    case json::kind::bool_:
      return v->get_bool() ? "true" : "false";
    // Decoded JSON numbers are doubles to the callers of this helper.
    case json::kind::int64:
      return FormatGeneralDouble(static_cast<double>(v->get_int64()));
    case json::kind::uint64:
      return FormatGeneralDouble(static_cast<double>(v->get_uint64()));
    case json::kind::double_:
      return FormatGeneralDouble(v->get_double());
    default:
      return WriteJson(*v);
  }
}

size_t JsonDepth(const json::value& root) {
  if (!root.is_structured()) return 0;
  // Only containers are stacked: the scalars, most of a document's values,
  // add no depth.
  size_t best = 1;
  std::vector<std::pair<const json::value*, size_t>> stack{{&root, 1}};
  auto push = [&](const json::value& child, size_t depth) {
    if (child.is_structured()) stack.push_back({&child, depth});
  };
  while (!stack.empty()) {
    auto [v, depth] = stack.back();
    stack.pop_back();
    best = std::max(best, depth);
    if (v->is_object()) {
      for (const auto& kv : v->get_object()) push(kv.value(), depth + 1);
    } else {
      for (const auto& item : v->get_array()) push(item, depth + 1);
    }
  }
  return best;
}

namespace {

// An integer held exactly by a double, as a signed or unsigned value.
bool DoubleEqualsInteger(double d, const json::value& i) {
  if (!std::isfinite(d) || d != std::trunc(d)) return false;
  if (i.is_int64()) {
    if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
    return static_cast<int64_t>(d) == i.get_int64();
  }
  if (d < 0 || d >= 18446744073709551616.0) return false;
  return static_cast<uint64_t>(d) == i.get_uint64();
}

bool NumbersEqual(const json::value& a, const json::value& b) {
  const bool ad = a.is_double(), bd = b.is_double();
  if (ad && bd) return a.get_double() == b.get_double();
  if (ad) return DoubleEqualsInteger(a.get_double(), b);
  if (bd) return DoubleEqualsInteger(b.get_double(), a);
  if (a.is_int64() && b.is_int64()) return a.get_int64() == b.get_int64();
  if (a.is_uint64() && b.is_uint64()) return a.get_uint64() == b.get_uint64();
  const json::value& s = a.is_int64() ? a : b;
  const json::value& u = a.is_int64() ? b : a;
  return s.get_int64() >= 0 && static_cast<uint64_t>(s.get_int64()) == u.get_uint64();
}

using ValuePairs = std::vector<std::pair<const json::value*, const json::value*>>;

// Pushes each member of `xo` paired with `yo`'s of the same key; false
// when the two have different keys.
bool PushMembers(const json::object& xo, const json::object& yo, ValuePairs& stack) {
  if (xo.size() != yo.size()) return false;
  for (const auto& kv : xo) {
    const json::value* other = yo.if_contains(kv.key());
    if (other == nullptr) return false;
    stack.push_back({&kv.value(), other});
  }
  return true;
}

bool DeepEqualPairs(ValuePairs& stack) {
  while (!stack.empty()) {
    auto [x, y] = stack.back();
    stack.pop_back();
    if (x->is_number() && y->is_number()) {
      if (!NumbersEqual(*x, *y)) return false;
      continue;
    }
    if (x->kind() != y->kind()) return false;
    switch (x->kind()) {
      case json::kind::object:
        if (!PushMembers(x->get_object(), y->get_object(), stack)) return false;
        break;
      case json::kind::array: {
        const json::array& xa = x->get_array();
        const json::array& ya = y->get_array();
        if (xa.size() != ya.size()) return false;
        for (size_t i = 0; i < xa.size(); ++i) stack.push_back({&xa[i], &ya[i]});
        break;
      }
      case json::kind::string:
        if (x->get_string() != y->get_string()) return false;
        break;
      case json::kind::bool_:
        if (x->get_bool() != y->get_bool()) return false;
        break;
      default:
        break;  // null
    }
  }
  return true;
}

}  // namespace

bool JsonDeepEqual(const json::value& a, const json::value& b) {
  ValuePairs stack{{&a, &b}};
  return DeepEqualPairs(stack);
}

bool JsonDeepEqual(const json::object& a, const json::object& b) {
  ValuePairs stack;
  return PushMembers(a, b, stack) && DeepEqualPairs(stack);
}

const json::value* JsonFind(const json::object& o, std::string_view key) {
  return o.if_contains(json::string_view(key.data(), key.size()));
}

std::optional<std::string> JsonString(const json::object& o, std::string_view key) {
  const json::value* v = JsonFind(o, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

std::optional<int64_t> JsonInt(const json::object& o, std::string_view key) {
  const json::value* v = JsonFind(o, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64() && v->get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    return static_cast<int64_t>(v->get_uint64());
  }
  if (v->is_double()) {
    double d = v->get_double();
    if (std::trunc(d) == d && std::fabs(d) < 9.2e18) return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

std::optional<double> JsonNumber(const json::object& o, std::string_view key) {
  const json::value* v = JsonFind(o, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->to_number<double>();
}

std::optional<bool> JsonBool(const json::object& o, std::string_view key) {
  const json::value* v = JsonFind(o, key);
  if (v == nullptr || !v->is_bool()) return std::nullopt;
  return v->get_bool();
}

std::string_view JsonKindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "boolean";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "number";
    case json::kind::string:
      return "string";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
  }
  return "value";
}

}  // namespace zolvex
