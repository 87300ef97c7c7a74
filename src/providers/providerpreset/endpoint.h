// Recognition of the managed service's own endpoint. Pure; safe from any
// thread.
#pragma once

#include <string_view>

namespace zolvex::providerpreset {

// True when the trimmed address is an https URL of the managed service's
// host (any letter case), without user information, on the default port;
// the path and query are not looked at.
bool IsZolvexEndpoint(std::string_view base_url);

}  // namespace zolvex::providerpreset
