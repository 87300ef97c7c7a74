// Query strings of provider requests: reading a raw query into its pairs
// and writing pairs back in the form encoding with names in ascending
// order (blanks as "+"), as the declared protocols and the signers need.
//
// Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zolvex::protocol {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// "+" is a blank and "%XX" a byte; a "%" without two hex digits stays.
std::string QueryUnescape(std::string_view text);
// The pairs in order; empty pieces ("a=1&&b=2") are skipped.
QueryPairs ParseQuery(std::string_view raw);
// Names sorted (stably: values of one name keep their order).
std::string FormEncode(QueryPairs pairs);

}  // namespace zolvex::protocol
