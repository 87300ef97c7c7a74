/*
 * Finds JSON inside free text by trying each opening bracket in turn. ScanValue finds the matching
 * closer by brackets and strings alone, ParseJson then decides whether the piece is real JSON, and
 * WalkCandidates joins the two and keeps the bounds. The two extract functions differ only in the
 * callback that says when to stop.
 */
#include "library/prompts/json_extract.h"

#include <boost/json.hpp>
#include <optional>
#include <vector>

#include "base/kernel/json.h"

namespace zolvex::prompts {
namespace {

struct Scan {
  // Index of the closing bracket in the whole text, not relative to the start; -1 when there is
  // none.
  int64_t end = -1;
  size_t scanned = 0;  // bytes looked at, the opener included
};

Scan ScanValue(std::string_view text, size_t start) {
  std::vector<char> stack;
  bool in_string = false;
  bool escaped = false;
  for (size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // A backslash shields exactly one character, so in "\\" the second backslash is used up and
      // the quote after it still closes the string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '{':
      case '[':
        stack.push_back(c);
        break;
      case '}':
      case ']': {
        const char opener = c == '}' ? '{' : '[';
        // The stack holds the open brackets, so a closer must match the latest one: "{[}]" fails
        // at index 2, with 3 bytes scanned.
        if (stack.empty() || stack.back() != opener) return {-1, i - start + 1};
        if (stack.size() == 1) return {static_cast<int64_t>(i), i - start + 1};
        stack.pop_back();
        break;
      }
      default:
        break;
    }
  }
  return {-1, text.size() - start};
}

// Walks the candidates in order and hands each parsed one to `take`, which
// answers whether the walk is done. Stops at the bounds described in the
// header.
template <class Take>
void WalkCandidates(std::string_view text, Take&& take) {
  // For 1 MiB of "{" the budget is 17 MiB; every scan runs to the end and costs nearly 1 MiB, so
  // the walk stops after 18 openers.
  const size_t budget = 16 * text.size() + (size_t{1} << 20);
  size_t spent = 0;
  int failed = 0;
  // The index moves by one even after a value parsed, so brackets nested in it become candidates
  // too. That is how an object inside a wrapper is found.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '{' && text[i] != '[') continue;
    const Scan scan = ScanValue(text, i);
    spent += scan.scanned;
    bool parsed = false;
    if (scan.end >= 0) {
      std::string_view candidate = text.substr(i, static_cast<size_t>(scan.end) - i + 1);
      spent += candidate.size();
      auto value = ParseJson(candidate);
      if (value) {
        parsed = true;
        if (take(candidate, *value)) return;
      }
    }
    // A value that parsed but was declined by `take` does not count as failed; it only uses up
    // budget.
    if (!parsed && ++failed >= kMaxFailedJsonCandidates) return;
    if (spent >= budget) return;
  }
}

}  // namespace

int64_t JsonValueEnd(std::string_view text, size_t start) {
  if (start >= text.size() || (text[start] != '{' && text[start] != '[')) return -1;
  return ScanValue(text, start).end;
}

Result<std::string> ExtractJSONText(std::string_view text) {
  std::optional<std::string> found;
  WalkCandidates(text, [&](std::string_view candidate, const json::value&) {
    found.emplace(candidate);
    return true;
  });
  if (!found) return Fail(std::string(kNotJsonMessage));
  return std::move(*found);
}

Result<std::string> ExtractPreferredJSONText(std::string_view text, std::string_view key) {
  std::optional<std::string> preferred;
  // A view into the caller's text, copied only if no object with the key turns up.
  std::optional<std::string_view> first;
  // For [{"skillName":"z"}] the list parses first and is kept as `first`; the walk goes on to the
  // inner object, which has the key and wins.
  WalkCandidates(text, [&](std::string_view candidate, const json::value& value) {
    if (value.is_object() && value.as_object().contains(key)) {
      preferred.emplace(candidate);
      return true;
    }
    if (!first) first = candidate;
    return false;
  });
  if (preferred) return std::move(*preferred);
  if (first) return std::string(*first);
  return Fail(std::string(kNotJsonMessage));
}

}  // namespace zolvex::prompts
