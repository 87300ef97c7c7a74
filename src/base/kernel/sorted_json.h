// SortedJsonMembers writes one JSON object's members straight into a text,
// in the order of the calls, for answers whose members the caller already
// gives sorted by key (the bytes WriteJson gives with sorted keys, without
// building the value first). The keys are names spelt in the caller's
// code, plain ASCII that JSON never escapes, so they are copied as they
// stand; values are escaped as WriteJson escapes them.
#pragma once

#include <boost/json/value_from.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/kernel/clock.h"
#include "base/kernel/json.h"
#include "base/kernel/time_text.h"

namespace zolvex {

class SortedJsonMembers {
 public:
  explicit SortedJsonMembers(std::string& out) : out_(out) { out_ += '{'; }
  ~SortedJsonMembers() { out_ += '}'; }
  SortedJsonMembers(const SortedJsonMembers&) = delete;
  SortedJsonMembers& operator=(const SortedJsonMembers&) = delete;

  // Writes the member's key and hands back the text for its value.
  std::string& Key(std::string_view key) {
    out_ += first_ ? "\"" : ",\"";
    first_ = false;
    out_ += key;
    out_ += "\":";
    return out_;
  }
  void Text(std::string_view key, std::string_view value) { AppendJsonString(Key(key), value); }
  void TextIfAny(std::string_view key, std::string_view value) {
    if (!value.empty()) Text(key, value);
  }
  void Int(std::string_view key, int64_t value) { AppendJsonInt(Key(key), value); }
  // A time's text is digits and "-:.TZ" alone, which JSON never escapes.
  void Time(std::string_view key, TimePoint t) {
    Key(key) += '"';
    AppendRfc3339(out_, t);
    out_ += '"';
  }
  void Time(std::string_view key, const std::optional<TimePoint>& t, bool omit_empty) {
    if (t) {
      Time(key, *t);
    } else if (!omit_empty) {
      Key(key) += "null";
    }
  }
  // The value `write` appends to the same text.
  template <class F>
  void Written(std::string_view key, F&& write) {
    Key(key);
    write();
  }
  template <class T>
  void Value(std::string_view key, const T& value) {
    AppendJson(Key(key), json::value_from(value), {.sort_keys = true});
  }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace zolvex
