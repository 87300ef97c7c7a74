// Finding the JSON value inside a model's answer: models wrap it in prose,
// code fences or several candidates. Every "{" or "[" is a candidate start;
// its matching bracket ends it, and the bytes in between must parse.
//
// The walk is bounded, so a hostile or broken answer (megabytes of
// unmatched brackets) cannot hold a worker: it gives up after
// kMaxFailedJsonCandidates failed candidates, or once the bytes scanned and
// parsed reach 16 times the text's length plus 1 MiB. Ordinary answers find
// their value long before either bound.
//
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/kernel/error.h"

namespace zolvex::prompts {

inline constexpr int kMaxFailedJsonCandidates = 4096;
inline constexpr std::string_view kNotJsonMessage = "模型返回的不是 JSON";

// The index of the bracket that closes the value opened at text[start]
// ("{" or "["), honouring strings and escapes; -1 when the brackets do not
// match or the text ends first.
int64_t JsonValueEnd(std::string_view text, size_t start);

// The first candidate that parses; "模型返回的不是 JSON" when none does.
Result<std::string> ExtractJSONText(std::string_view text);
// The first candidate that parses to an object having `key`, else the first
// candidate that parsed at all; "模型返回的不是 JSON" when none parsed.
Result<std::string> ExtractPreferredJSONText(std::string_view text, std::string_view key);

}  // namespace zolvex::prompts
