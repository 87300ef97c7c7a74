// UTF-8 helpers. Text in Zolvex is UTF-8 in std::string; where a limit counts
// characters it counts code points. An invalid byte counts as one code point
// and becomes U+FFFD wherever text is rebuilt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zolvex {

// Decodes the code point at s[i]; sets len to the bytes it took (1 for an
// invalid byte, which decodes to -1).
int32_t DecodeRune(std::string_view s, size_t i, size_t& len);
void AppendRune(std::string& out, int32_t rune);

size_t RuneCount(std::string_view s);
bool IsValidUtf8(std::string_view s);
// Invalid bytes replaced by U+FFFD.
std::string ToValidUtf8(std::string_view s);
// The first `limit` code points (invalid bytes as U+FFFD), without suffix.
std::string FirstRunes(std::string_view s, size_t limit);
// The longest start of s that holds at most max_bytes bytes and does not
// end inside a character: a cut of stored or shown text by bytes drops a
// character it would split rather than keep half of it. Bytes that were
// invalid already are kept as they are.
std::string_view CutUtf8(std::string_view s, size_t max_bytes);

bool IsUnicodeSpace(int32_t rune);
// Trims leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

}  // namespace zolvex
