// The text functions behind the stored `word_count` of a unit and
// `name_key` of an asset candidate.
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "base/kernel/html_text.h"
#include "base/kernel/utf8.h"
#include "store/model/project_records.h"

namespace zolvex::model {
namespace {

// Every match of "<[^>]+>" removed: a "<" directly followed by ">" and a
// "<" with no ">" after it are kept.
std::string StripTags(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find('<', i);
    if (open == std::string_view::npos || open + 1 >= text.size()) break;
    if (text[open + 1] == '>') {
      out.append(text.substr(i, open + 2 - i));
      i = open + 2;
      continue;
    }
    size_t close = text.find('>', open + 1);
    if (close == std::string_view::npos) break;
    out.append(text.substr(i, open - i));
    i = close + 1;
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

}  // namespace

int ProjectUnitWordCount(std::string_view text) {
  std::string decoded = UnescapeHtml(StripTags(text));
  return static_cast<int>(RuneCount(TrimSpace(decoded)));
}

std::string AssetCandidateNameKey(std::string_view name) {
  std::string_view trimmed = TrimSpace(name);
  std::string key;
  key.reserve(trimmed.size());
  for (size_t i = 0, len = 0; i < trimmed.size(); i += len) {
    int32_t rune = DecodeRune(trimmed, i, len);
    if (rune < 0) continue;  // an invalid byte is neither a letter nor a number
    if ((U_GET_GC_MASK(rune) & (U_GC_L_MASK | U_GC_N_MASK)) == 0) continue;
    AppendRune(key, u_tolower(rune));
  }
  return key;
}

}  // namespace zolvex::model
