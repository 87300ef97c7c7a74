// Value is one SQL value bound to a placeholder or read from a result
// column: NULL, a 64-bit integer, a double or a text. Times bind as the
// stored UTC text (FormatDbTime) and dates as "YYYY-MM-DD", so a value built
// from a record field compares with the stored column as text.
//
// Date is the calendar day of `date` columns.
//
// Plain value types; safe to copy between threads.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/kernel/clock.h"
#include "base/kernel/error.h"

namespace zolvex::sqldb {

struct Date {
  int year = 1970;
  int month = 1;
  int day = 1;
  friend bool operator==(const Date&, const Date&) = default;
  friend auto operator<=>(const Date&, const Date&) = default;
};

// "2026-12-15".
std::string FormatDate(const Date& d);
// Reads "YYYY-MM-DD", also at the start of a longer time text
// ("2026-12-15 00:00:00+00:00"), and checks the day exists.
Result<Date> ParseDate(std::string_view text);
// The UTC day of a time.
Date DateOf(TimePoint t);

class Value {
 public:
  enum class Type { kNull, kInt, kReal, kText };

  Value() = default;
  Value(std::nullptr_t) {}
  template <class I>
  requires std::integral<I> Value(I i) : v_(static_cast<int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(TimePoint t);
  Value(const Date& d);
  template <class T>
  Value(const std::optional<T>& o) {
    if (o) *this = Value(*o);
  }

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::kNull; }
  // Integer view: a real is truncated, a text or NULL is 0.
  int64_t AsInt() const;
  double AsDouble() const;
  // Text view: an integer or real in decimal, NULL as "".
  std::string AsText() const;
  // The stored text itself (nullptr unless the value is a text).
  const std::string* text() const { return std::get_if<std::string>(&v_); }

  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<std::monostate, int64_t, double, std::string> v_;
};

}  // namespace zolvex::sqldb
