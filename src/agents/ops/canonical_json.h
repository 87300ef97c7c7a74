// The canonical form of an operation's parameters and the payload hash the
// journal compares. Two calls whose parameters differ only in member order,
// white space or string escaping hash alike; numbers keep their literal
// text, so 1 and 1.0 are different values. Input that is not one JSON value
// is hashed as sent.
//
// Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace zolvex::ops {

// Members sorted by key (the last of duplicate keys counts), no white
// space, numbers as written, strings re-escaped with "<", ">", "&",
// U+2028 and U+2029 as \u escapes and invalid UTF-8 as U+FFFD. Blank input
// gives "{}"; input that is not exactly one JSON value comes back unchanged.
std::string CanonicalJSON(std::string_view raw);

// An object's text split around one top-level member: the other members
// written as CanonicalJSON writes them, and the member's value in the same
// form. `object` is false when raw is not exactly one JSON object.
struct SplitResult {
  bool object = false;
  bool found = false;
  std::string rest;
  std::string member;
};
SplitResult SplitMember(std::string_view raw, std::string_view name);

// Lower-case hexadecimal SHA-256 of name, a zero byte and payload.
std::string PayloadHash(std::string_view name, std::string_view payload);

}  // namespace zolvex::ops
