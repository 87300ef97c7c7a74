// The two URL escapes adapters use when they put an id or a model into a
// request path: as one path segment, and as a query component. Pure, safe
// from any thread.
#pragma once

#include <string>
#include <string_view>

namespace zolvex::protocol {

// Keeps ASCII letters, digits and "-_.~$&+:=@"; every other byte becomes
// "%XX" (upper-case hex), so "/" and "?" cannot leave the segment.
std::string PathSegmentEscape(std::string_view text);

// Keeps ASCII letters, digits and "-_.~"; a blank becomes "+", every other
// byte "%XX" (upper-case hex).
std::string QueryEscape(std::string_view text);

}  // namespace zolvex::protocol
