// Small text tests shared by the failure rules. Internal to the package.
#pragma once

#include <array>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/kernel/utf8.h"

namespace zolvex::failure {

// The answers for the last few texts asked about, for a pure function of
// the text. A task list asks about the same few stored failure texts for
// every failed row it shows, several times for each; kept per thread
// (`thread_local`), so it needs no lock. Texts over kMaxKept bytes are not
// kept.
template <class T, size_t N = 8>
class KeptAnswers {
 public:
  static constexpr size_t kMaxKept = 4096;

  // The answer kept for `text`, or nullptr.
  const T* Find(std::string_view text) const {
    for (const auto& [kept, answer] : entries_) {
      if (answer && kept == text) return &*answer;
    }
    return nullptr;
  }
  // Keeps `answer` for `text` in place of the oldest.
  void Keep(std::string_view text, const T& answer) {
    if (text.size() > kMaxKept) return;
    auto& slot = entries_[next_];
    next_ = (next_ + 1) % N;
    slot.first.assign(text);
    slot.second = answer;
  }

 private:
  std::array<std::pair<std::string, std::optional<T>>, N> entries_;
  size_t next_ = 0;
};

// Whether s holds needle from byte `from` on, as s.find(needle, from)
// finds it. The rules look for short words in short texts, where a place
// the first byte matches rarely starts the word: the bytes after it are
// compared in line, which spares a call for each such place.
inline bool HoldsAt(std::string_view s, std::string_view needle, size_t from = 0) {
  const size_t n = needle.size();
  if (from > s.size()) return false;
  if (n == 0) return true;
  if (s.size() - from < n) return false;
  const char* p = s.data() + from;
  const char* const last = s.data() + (s.size() - n);
  const char first = needle[0];
  while (p <= last) {
    p = static_cast<const char*>(std::memchr(p, first, static_cast<size_t>(last - p) + 1));
    if (p == nullptr) return false;
    size_t k = 1;
    while (k < n && p[k] == needle[k]) ++k;
    if (k == n) return true;
    ++p;
  }
  return false;
}
inline bool Contains(std::string_view s, std::string_view needle) { return HoldsAt(s, needle); }
inline bool ContainsAny(std::string_view s, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles) {
    if (Contains(s, n)) return true;
  }
  return false;
}
// s.starts_with(prefix), turning most other texts away by their first byte
// before a comparison is called for.
inline bool Begins(std::string_view s, std::string_view prefix) {
  if (prefix.empty()) return true;
  return s.size() >= prefix.size() && s[0] == prefix[0] && s.starts_with(prefix);
}
inline bool StartsWithAny(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view p : prefixes) {
    if (Begins(s, p)) return true;
  }
  return false;
}
inline bool EqualsAny(std::string_view s, std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    if (s.size() == v.size() && (s.empty() || s[0] == v[0]) && s == v) return true;
  }
  return false;
}
// Whether s holds any byte of `bytes`, as s.find_first_of(bytes) would
// find it; one pass over s.
inline bool HoldsAnyByte(std::string_view s, std::string_view bytes) {
  for (char c : s) {
    for (char b : bytes) {
      if (c == b) return true;
    }
  }
  return false;
}
// Contains(ToLowerAscii(s), lower) for a needle in lower case, without
// making the lower form: the places of its first letter in either case are
// found by a byte search, and only there is the rest compared.
inline bool ContainsFolded(std::string_view s, std::string_view lower) {
  if (lower.empty()) return true;
  if (lower.size() > s.size()) return false;
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; };
  auto rest_at = [&](size_t i) {
    for (size_t k = 1; k < lower.size(); ++k) {
      if (fold(s[i + k]) != lower[k]) return false;
    }
    return true;
  };
  const size_t last = s.size() - lower.size();
  const char first = lower[0];
  const bool letter = first >= 'a' && first <= 'z';
  for (char c : {first, letter ? static_cast<char>(first - ('a' - 'A')) : first}) {
    for (size_t i = s.find(c); i != std::string_view::npos && i <= last; i = s.find(c, i + 1)) {
      if (rest_at(i)) return true;
    }
    if (!letter) break;
  }
  return false;
}
// Text up to the first `sep`, or all of it.
inline std::string_view Before(std::string_view s, std::string_view sep) {
  size_t i = s.find(sep);
  return i == std::string_view::npos ? s : s.substr(0, i);
}
// Letters, digits and "._:-", the characters of the ids and codes that are
// kept. A plain loop: a pattern costs more to start than these take.
inline bool IsTokenCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == ':' || c == '-';
}
inline bool IsTokenTail(std::string_view s) {
  for (char c : s) {
    if (!IsTokenCharacter(c)) return false;
  }
  return true;
}
// A provider code's form: a letter, then token characters.
inline bool IsCodeToken(std::string_view s) {
  return !s.empty() && ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z')) &&
         IsTokenTail(s.substr(1));
}
// A debug id's form: a letter or digit, then 5 to 127 token characters.
inline bool IsIDToken(std::string_view s) {
  return s.size() >= 6 && s.size() <= 128 && IsTokenCharacter(s[0]) && s[0] != '.' && s[0] != '_' &&
         s[0] != ':' && s[0] != '-' && IsTokenTail(s.substr(1));
}
// TrimSpace, without decoding a text whose ends are plainly no space: a
// visible ASCII character, or one from U+4000 on (the Chinese of the copy
// texts), whose lead byte is E4 or above. Those are nearly all texts the
// rules trim.
inline std::string_view TrimSpaceQuick(std::string_view s) {
  if (s.empty()) return s;
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto visible = [](unsigned char c) { return c > ' ' && c < 0x80; };
  auto continuation = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  const size_t n = s.size();
  const bool front = visible(byte(0)) || byte(0) >= 0xE4;
  const bool back = visible(byte(n - 1)) || (n >= 3 && continuation(byte(n - 1)) &&
                                             continuation(byte(n - 2)) && byte(n - 3) >= 0xE4);
  return front && back ? s : TrimSpace(s);
}
inline std::string TrimQuick(std::string_view s) { return std::string(TrimSpaceQuick(s)); }
// True when the text holds a character of the Han script.
bool HasHan(std::string_view s);
// Trailing "。.;；" removed, repeatedly.
std::string StripClosingMarks(std::string_view s);

}  // namespace zolvex::failure
