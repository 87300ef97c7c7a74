// The texts a failure shows the user when it reaches the page outside a
// task: the custom relay's own failures and a provider's refusal it
// relays. Both come from the failure classification that task failures
// use, so the page words a failure the same way on every road.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/kernel/error.h"

namespace zolvex::app {

// The classified failure's user message, trimmed; unless the chain holds a
// provider's HTTP reply, cut to kUserFacingMessageRunes characters with
// "..." after the cut.
std::string UserFacingErrorMessage(const Error& error);
// The user message of a provider reply outside 2xx, classified from its
// status, status text and body, trimmed.
std::string UserFacingProviderHTTPError(int status, std::string_view status_text,
                                        std::string_view body);

inline constexpr size_t kUserFacingMessageRunes = 2000;

}  // namespace zolvex::app
