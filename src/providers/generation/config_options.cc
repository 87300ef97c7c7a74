/*
 * Reads an option's text as a typed value, with nullopt for text that does not fit its kind. In
 * each kind Read trims the blanks, and for a flag the case, then hands over to ReadStrict, so both
 * follow one rule and differ only in what may surround the value.
 */
#include "providers/generation/config_options.h"

#include <charconv>
#include <cmath>

#include "base/kernel/text.h"

namespace zolvex::generation {

bool IsBlankOptionText(std::string_view text) { return Trim(text).empty(); }

std::optional<bool> FlagKind::Read(std::string_view text) {
  return ReadStrict(ToLowerAscii(Trim(text)));
}

std::optional<bool> FlagKind::ReadStrict(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return std::nullopt;
}

std::optional<int64_t> CountKind::Read(std::string_view text) { return ReadStrict(Trim(text)); }

std::optional<int64_t> CountKind::ReadStrict(std::string_view text) {
  return ParseDecimalInt(text);
}

std::optional<double> NumberKind::Read(std::string_view text) { return ReadStrict(Trim(text)); }

std::optional<double> NumberKind::ReadStrict(std::string_view digits) {
  // from_chars takes a minus sign but no plus, so a leading plus is dropped first: "+0.5" reads as
  // 0.5.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Requiring the parse to end at the last character refuses a text such as "4x"; isfinite refuses
  // "nan", which from_chars itself accepts.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
      !std::isfinite(v)) {
    return std::nullopt;
  }
  return v;
}

}  // namespace zolvex::generation
