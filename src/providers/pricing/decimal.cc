/*
 * Does decimal arithmetic on integers: a value is coefficient_ / 10^scale_, with the coefficient
 * in 128 bits. Texts and doubles enter through one parser, signed integers directly. Addition and
 * multiplication bring the scales together, check the digit limit and end in Normalize, and
 * equality and printing build on that normal form. A result that does not fit becomes Invalid and
 * stays so through further arithmetic.
 */
#include "providers/pricing/decimal.h"

#include <boost/json.hpp>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace zolvex::pricing {

namespace {

// A signed 128-bit integer ends near 1.7 * 10^38, so 38 nines fit and 39 do not. Pow10 is likewise
// exact only up to n = 38.
constexpr int kMaxDigits = 38;

__int128 Pow10(int n) {
  __int128 p = 1;
  for (int i = 0; i < n; ++i) p *= 10;
  return p;
}

const __int128 kLimit = Pow10(kMaxDigits) - 1;

__int128 Abs(__int128 v) { return v < 0 ? -v : v; }

// coefficient * 10^n, or false when it no longer fits.
bool ScaleUp(__int128& coefficient, int n) {
  for (int i = 0; i < n; ++i) {
    // Tested before multiplying, because signed overflow is undefined. On failure the coefficient
    // is left partly scaled and must be dropped.
    if (Abs(coefficient) > kLimit / 10) return false;
    coefficient *= 10;
  }
  return true;
}

}  // namespace

Decimal Decimal::FromInt(int64_t v) {
  Decimal d;
  d.coefficient_ = v;
  d.Normalize();
  return d;
}

Decimal Decimal::Invalid() {
  Decimal d;
  d.valid_ = false;
  return d;
}

std::optional<Decimal> Decimal::FromText(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  __int128 coefficient = 0;
  int scale = 0;
  int digits = 0;
  bool seen_point = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '.' && !seen_point) {
      seen_point = true;
      continue;
    }
    if (c < '0' || c > '9') break;
    ++digits;
    // Leading zeros use none of the 38 digits but still move the point: "0.005" gives coefficient
    // 5 and scale 3.
    if (coefficient == 0 && c == '0') {
      if (seen_point) ++scale;
      continue;
    }
    // At most 37 nines pass this test, so the next digit brings the coefficient to 38 nines at the
    // most.
    if (Abs(coefficient) > kLimit / 10) return std::nullopt;
    coefficient = coefficient * 10 + (c - '0');
    if (Abs(coefficient) > kLimit) return std::nullopt;
    if (seen_point) ++scale;
  }
  if (digits == 0) return std::nullopt;
  int exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    // from_chars takes no plus sign, so one is stepped over. "1e" fails here because no digits
    // follow.
    auto [end, ec] = std::from_chars(text.data() + i + (i < text.size() && text[i] == '+'),
                                     text.data() + text.size(), exponent);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (exponent > 1000 || exponent < -1000) return std::nullopt;
    i = text.size();
  }
  if (i != text.size()) return std::nullopt;
  Decimal d;
  d.coefficient_ = negative ? -coefficient : coefficient;
  // "1.5e-05" gets scale 1 + 5 = 6 with coefficient 15. "1e+16" gets scale -16 and is multiplied
  // out, as scale_ may not be negative.
  scale -= exponent;
  if (scale < 0) {
    if (!ScaleUp(d.coefficient_, -scale)) return std::nullopt;
    scale = 0;
  }
  d.scale_ = scale;
  d.Normalize();
  if (d.scale_ > kMaxDigits * 2) d = d.Round(kMaxDigits * 2);
  return d;
}

std::optional<Decimal> Decimal::FromDouble(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return std::nullopt;
  return FromText(std::string_view(buf, end - buf));
}

std::optional<Decimal> Decimal::FromJson(const boost::json::value& v) {
  if (v.is_int64()) return FromInt(v.get_int64());
  // Goes through text because values above INT64_MAX do not fit FromInt.
  if (v.is_uint64()) return FromText(std::to_string(v.get_uint64()));
  if (v.is_double()) return FromDouble(v.get_double());
  return std::nullopt;
}

int Decimal::sign() const {
  if (!valid_) return 0;
  return coefficient_ > 0 ? 1 : coefficient_ < 0 ? -1 : 0;
}

// Gives equal values equal fields: 1.50 and 1.5 both end as 15 with scale 1. It stops at scale 0,
// so 10 keeps its coefficient.
void Decimal::Normalize() {
  if (coefficient_ == 0) {
    scale_ = 0;
    return;
  }
  while (scale_ > 0 && coefficient_ % 10 == 0) {
    coefficient_ /= 10;
    --scale_;
  }
}

Decimal Decimal::operator+(const Decimal& o) const {
  if (!valid_ || !o.valid_) return Invalid();
  Decimal a = *this, b = o;
  if (a.scale_ < b.scale_) std::swap(a, b);
  // b is the operand with fewer places. For 3 + (-3.25) it becomes 300, and -325 + 300 = -25 at
  // scale 2 is -0.25.
  if (!ScaleUp(b.coefficient_, a.scale_ - b.scale_)) return Invalid();
  a.coefficient_ += b.coefficient_;
  if (Abs(a.coefficient_) > kLimit) return Invalid();
  a.Normalize();
  return a;
}

Decimal Decimal::operator-(const Decimal& o) const {
  Decimal negated = o;
  negated.coefficient_ = -negated.coefficient_;
  return *this + negated;
}

Decimal Decimal::operator*(const Decimal& o) const {
  if (!valid_ || !o.valid_) return Invalid();
  Decimal r;
  // Dividing the limit tests the product without forming it; the zero check guards that division.
  if (coefficient_ != 0 && Abs(o.coefficient_) > kLimit / Abs(coefficient_)) return Invalid();
  r.coefficient_ = coefficient_ * o.coefficient_;
  r.scale_ = scale_ + o.scale_;
  r.Normalize();
  return r;
}

Decimal Decimal::ShiftDown(int n) const {
  if (!valid_) return Invalid();
  Decimal r = *this;
  r.scale_ += n;
  r.Normalize();
  return r;
}

Decimal Decimal::Round(int n) const {
  if (!valid_ || scale_ <= n) return *this;
  int drop = scale_ - n;
  Decimal r;
  r.scale_ = n;
  if (drop > kMaxDigits) {
    r.coefficient_ = 0;  // |value| is below half a unit of the last place kept
  } else {
    __int128 p = Pow10(drop);
    __int128 q = coefficient_ / p;
    __int128 rest = Abs(coefficient_ % p);
    // Compares with p - rest because twice the rest may not fit when p is 10^38. Division
    // truncates toward zero, so the step follows the sign: -12345 with p = 10 gives -1234, rest 5,
    // then -1235.
    if (rest >= p - rest) q += coefficient_ < 0 ? -1 : 1;
    r.coefficient_ = q;
  }
  r.Normalize();
  return r;
}

std::string Decimal::ToString() const {
  if (!valid_) return "";
  __int128 v = Abs(coefficient_);
  std::string digits;
  do {
    digits.insert(digits.begin(), char('0' + int(v % 10)));
    v /= 10;
  } while (v > 0);
  // Pads until one zero stands before the point: 15 at scale 6 becomes "0000015", then "0.000015".
  if (int(digits.size()) <= scale_) digits.insert(0, size_t(scale_ - digits.size() + 1), '0');
  if (scale_ > 0) digits.insert(digits.size() - size_t(scale_), ".");
  if (coefficient_ < 0) digits.insert(0, "-");
  return digits;
}

double Decimal::ToDouble() const { return valid_ ? std::strtod(ToString().c_str(), nullptr) : 0; }

boost::json::value Decimal::ToJson() const {
  if (!valid_) return nullptr;
  if (scale_ == 0 && coefficient_ >= INT64_MIN && coefficient_ <= INT64_MAX)
    return boost::json::value(int64_t(coefficient_));
  return boost::json::value(ToDouble());
}

bool Decimal::operator==(const Decimal& o) const {
  // Two invalid values are equal, whatever their fields hold.
  if (!valid_ || !o.valid_) return valid_ == o.valid_;
  return coefficient_ == o.coefficient_ && scale_ == o.scale_;
}

}  // namespace zolvex::pricing
