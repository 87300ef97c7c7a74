#include "providers/modelcatalog/folded_words.h"

#include <bit>
#include <cstring>

#include "base/kernel/utf8.h"
#include "providers/modelcatalog/ascii_fold.h"

namespace zolvex::modelcatalog {

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x80 * kOnes;

// Eight bytes lower-cased at once: a byte in 'A'..'Z' gains 0x20, every
// other byte (those at or above 0x80 included) stays.
uint64_t FoldWord(uint64_t x) {
  uint64_t low = x & (0x7F * kOnes);
  uint64_t at_least_a = low + (0x80 - 'A') * kOnes;
  uint64_t beyond_z = low + (0x80 - 'Z' - 1) * kOnes;
  uint64_t upper = at_least_a & ~beyond_z & ~x & kHighs;
  return x | (upper >> 2);
}

uint64_t Load8(const char* at) {
  uint64_t w;
  std::memcpy(&w, at, 8);
  return w;
}

uint64_t Load4(const char* at) {
  uint32_t w;
  std::memcpy(&w, at, 4);
  return w;
}

// The first and last bytes of the word, read in at most two loads and
// lower-cased there, mixed with its length: the words are short, and a
// lookup must cost less than comparing a handful of them. Folding twice
// changes nothing, so a word and its spelling in any letter case meet.
uint64_t HashWord(std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  uint64_t a = 0;
  uint64_t b = 0;
  if (n >= 8) {
    a = Load8(p);
    b = Load8(p + n - 8);
  } else if (n >= 4) {
    a = Load4(p);
    b = Load4(p + n - 4);
  } else if (n > 0) {
    a = uint64_t(uint8_t(p[0])) << 16 | uint64_t(uint8_t(p[n / 2])) << 8 | uint8_t(p[n - 1]);
  }
  a = FoldWord(a);
  b = FoldWord(b);
  // The slot is taken from the top bits, which every input bit reaches.
  uint64_t h = (a ^ 0x9E3779B97F4A7C15ull) * 0xBF58476D1CE4E5B9ull;
  return h ^ (b ^ n) * 0x94D049BB133111EBull;
}

// Whether `text` is `folded` in some letter case; `folded` is lower case.
bool SameFolded(std::string_view folded, std::string_view text) {
  if (folded.size() != text.size()) return false;
  const char* p = folded.data();
  const char* q = text.data();
  const size_t n = folded.size();
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8)
      if (Load8(p + i) != FoldWord(Load8(q + i))) return false;
    return Load8(p + n - 8) == FoldWord(Load8(q + n - 8));
  }
  if (n >= 4)
    return Load4(p) == FoldWord(Load4(q)) && Load4(p + n - 4) == FoldWord(Load4(q + n - 4));
  for (size_t i = 0; i < n; ++i)
    if (p[i] != FoldAscii(q[i])) return false;
  return true;
}

// The text's bytes (at most eight) as one little-endian integer with
// zeros above them, read without touching a byte beyond the text.
uint64_t PackShort(std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  if (n >= 4) return Load4(p) | Load4(p + n - 4) << (8 * (n - 4));
  if (n == 0) return 0;
  // The first, middle and last bytes are every byte of up to three.
  return uint64_t(uint8_t(p[0])) | uint64_t(uint8_t(p[n / 2])) << (8 * (n / 2)) |
         uint64_t(uint8_t(p[n - 1])) << (8 * (n - 1));
}

// Whether some byte of the word is 0xC3, the first byte of "×".
bool HoldsC3(uint64_t x) {
  uint64_t y = x ^ (0xC3 * kOnes);
  return ((y - kOnes) & ~y & kHighs) != 0;
}

constexpr std::string_view kTimes = "\xC3\x97";

}  // namespace

FoldedWords::FoldedWords(const std::vector<std::string>& words) {
  for (const std::string& w : words) {
    std::string folded(TrimSpace(w));
    for (char& c : folded) c = FoldAscii(c);
    bool seen = false;
    for (const std::string& kept : words_) seen = seen || kept == folded;
    if (!seen) words_.push_back(std::move(folded));
  }
  // A few words are fewer compares than one hash.
  if (words_.size() <= kScanned) {
    for (const std::string& w : words_)
      if (w.size() <= 8) short_words_.push_back({PackShort(w), w.size()});
    return;
  }
  slots_.assign(std::bit_ceil(words_.size() * 2), -1);
  shift_ = 64 - std::countr_zero(slots_.size());
  const size_t mask = slots_.size() - 1;
  for (size_t i = 0; i < words_.size(); ++i) {
    size_t at = HashWord(words_[i]) >> shift_;
    while (slots_[at] != -1) at = (at + 1) & mask;
    slots_[at] = int32_t(i);
  }
}

bool FoldedWords::Contains(std::string_view text) const {
  if (slots_.empty()) {
    if (text.size() <= 8) {
      const uint64_t packed = FoldWord(PackShort(text));
      for (const Packed& w : short_words_)
        if (w.bytes == packed && w.size == text.size()) return true;
      return false;
    }
    for (const std::string& w : words_)
      if (SameFolded(w, text)) return true;
    return false;
  }
  const size_t mask = slots_.size() - 1;
  for (size_t at = HashWord(text) >> shift_; slots_[at] != -1; at = (at + 1) & mask)
    if (SameFolded(words_[size_t(slots_[at])], text)) return true;
  return false;
}

char* FoldedText::Room(size_t size) {
  if (size <= sizeof buffer_) return buffer_;
  heap_ = std::make_unique<char[]>(size);
  return heap_.get();
}

namespace {

// Folds `in` into `out` (as long) and tells whether it holds a 0xC3 byte.
bool FoldInto(std::string_view in, char* out) {
  // A local, not a member: the stores through `out` may alias the object.
  bool c3 = false;
  size_t i = 0;
  for (; i + 8 <= in.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, in.data() + i, 8);
    c3 = c3 || HoldsC3(w);
    w = FoldWord(w);
    std::memcpy(out + i, &w, 8);
  }
  for (; i < in.size(); ++i) {
    c3 = c3 || in[i] == '\xC3';
    out[i] = FoldAscii(in[i]);
  }
  return c3;
}

}  // namespace

void FoldedText::Fold(std::string_view text) {
  std::string_view t = TrimmedText(text);
  char* out = Room(t.size());
  has_times_ = FoldInto(t, out) && t.find(kTimes) != std::string_view::npos;
  view_ = std::string_view(out, t.size());
}

void FoldedText::FoldTimes(std::string_view text) {
  char* out = Room(text.size());
  if (!FoldInto(text, out) || text.find(kTimes) == std::string_view::npos) {
    view_ = TrimmedText(std::string_view(out, text.size()));
    return;
  }
  // "×" is two bytes and "x" one: the text never grows.
  has_times_ = true;
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\xC3' && i + 1 < text.size() && text[i + 1] == '\x97') {
      out[n++] = 'x';
      ++i;
    } else {
      out[n++] = FoldAscii(text[i]);
    }
  }
  view_ = TrimmedText(std::string_view(out, n));
}

}  // namespace zolvex::modelcatalog
