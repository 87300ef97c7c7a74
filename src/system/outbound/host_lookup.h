// Name lookups for the outbound layer. HostLookup is the seam through which
// the target policy resolves names, so tests can give names fixed addresses
// without touching DNS.
//
// SystemHostLookup asks the system resolver (getaddrinfo) for addresses of
// both families, in the order it gives them, without duplicates. The lookup
// runs on the resolver's own helper threads, so a cancelled or expired
// context ends the wait at once; a lookup still running then finishes in the
// background and is discarded. Safe from any thread.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "system/outbound/ip_address.h"

namespace zolvex::outbound {

using HostLookup =
    std::function<Result<std::vector<IpAddress>>(const Context& ctx, std::string_view host)>;

HostLookup SystemHostLookup();

}  // namespace zolvex::outbound
