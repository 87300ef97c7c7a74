/*
 * Converts calendar days and time points to the text that a SQL value holds, and reads a value
 * back as a number or text. Both constructors here store text, so a value built from a time or a
 * date has the text type. The As… views switch on the alternative held and never parse a text:
 * AsInt on "12" gives 0.
 */
#include "store/sqldb/value.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>

#include "base/kernel/json.h"
#include "base/kernel/time_text.h"

namespace zolvex::sqldb {

std::string FormatDate(const Date& d) {
  return fmt::format("{:04d}-{:02d}-{:02d}", d.year, d.month, d.day);
}

Result<Date> ParseDate(std::string_view text) {
  auto bad = [&] { return Fail("invalid date text: " + std::string(text)); };
  if (text.size() < 10 || text[4] != '-' || text[7] != '-') return bad();
  if (text.size() > 10 && text[10] != ' ' && text[10] != 'T') return bad();
  auto num = [&](size_t at, size_t n, int& out) {
    // from_chars stops quietly at the first non-digit, so the end pointer is compared too: in
    // "2026-1x-05" the month would otherwise read as 1.
    auto r = std::from_chars(text.data() + at, text.data() + at + n, out);
    return r.ec == std::errc() && r.ptr == text.data() + at + n;
  };
  Date d;
  if (!num(0, 4, d.year) || !num(5, 2, d.month) || !num(8, 2, d.day)) return bad();
  std::chrono::year_month_day ymd{std::chrono::year(d.year),
                                  std::chrono::month(static_cast<unsigned>(d.month)),
                                  std::chrono::day(static_cast<unsigned>(d.day))};
  // Refuses days such as 2026-02-30, while 2024-02-29 passes.
  if (!ymd.ok()) return bad();
  return d;
}

Date DateOf(TimePoint t) {
  // floor rounds towards the earlier day, so one second before the epoch is 1969-12-31, where
  // truncation would give 1970-01-01.
  std::chrono::year_month_day ymd(std::chrono::floor<std::chrono::days>(t));
  return Date{int(ymd.year()), static_cast<int>(unsigned(ymd.month())),
              static_cast<int>(unsigned(ymd.day()))};
}

Value::Value(TimePoint t) : v_(FormatDbTime(t)) {}
Value::Value(const Date& d) : v_(FormatDate(d)) {}

int64_t Value::AsInt() const {
  if (auto* i = std::get_if<int64_t>(&v_)) return *i;
  if (auto* d = std::get_if<double>(&v_)) return static_cast<int64_t>(*d);
  return 0;
}

double Value::AsDouble() const {
  if (auto* d = std::get_if<double>(&v_)) return *d;
  if (auto* i = std::get_if<int64_t>(&v_)) return static_cast<double>(*i);
  return 0;
}

std::string Value::AsText() const {
  switch (type()) {
    case Type::kNull:
      return {};
    case Type::kInt:
      return std::to_string(std::get<int64_t>(v_));
    case Type::kReal:
      return FormatGeneralDouble(std::get<double>(v_));
    case Type::kText:
      return std::get<std::string>(v_);
  }
  return {};
}

}  // namespace zolvex::sqldb
