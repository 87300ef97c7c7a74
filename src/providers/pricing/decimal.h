// Exact decimal amounts for prices: a signed coefficient of at most 38
// digits and a count of decimal places. Prices are added, multiplied,
// shifted by powers of ten and rounded half away from zero without ever
// passing through binary floating point, so a quote of 5 × ¥0.30005 is
// ¥1.50025 and rounds to ¥1.5003 as written.
//
// A result that needs more than 38 digits is invalid, and every operation
// on an invalid value stays invalid; callers check valid() once at the end.
// A plain value type, safe to copy and use from any thread.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zolvex::pricing {

class Decimal {
 public:
  Decimal() = default;
  static Decimal FromInt(int64_t v);
  // A plain or exponent decimal text ("12", "-0.5", "1.5e-05"); nullopt for
  // anything else.
  static std::optional<Decimal> FromText(std::string_view text);
  // The shortest text that reads back as d, so a literal of up to 15
  // significant digits enters as written. nullopt for NaN and infinities.
  static std::optional<Decimal> FromDouble(double d);
  // A JSON number; nullopt for other kinds and non-finite numbers.
  static std::optional<Decimal> FromJson(const boost::json::value& v);
  static Decimal Invalid();

  bool valid() const { return valid_; }
  // -1, 0 or 1 (0 for an invalid value).
  int sign() const;

  Decimal operator+(const Decimal& other) const;
  Decimal operator-(const Decimal& other) const;
  Decimal operator*(const Decimal& other) const;
  Decimal operator*(int64_t n) const { return *this * FromInt(n); }
  // The value divided by 10^n.
  Decimal ShiftDown(int n) const;
  // Rounded to n decimal places, half away from zero.
  Decimal Round(int n) const;

  // The shortest plain text ("1.5003", "5", "-0.25"); "" when invalid.
  std::string ToString() const;
  // The JSON number whose shortest text is this value's (an integer when
  // whole and within 64 bits).
  boost::json::value ToJson() const;
  double ToDouble() const;

  bool operator==(const Decimal& other) const;

 private:
  void Normalize();

  __int128 coefficient_ = 0;
  int scale_ = 0;  // decimal places, at least 0
  bool valid_ = true;
};

}  // namespace zolvex::pricing
