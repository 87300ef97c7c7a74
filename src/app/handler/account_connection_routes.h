// The routes of the managed account connection below "/api/zolvex/
// connection": the device sign-in (start, cancel), the connection's state
// and balance, the managed channel's models, the wallet (page, top-up
// configuration, checkout and its reconciliation) and the disconnect. The
// work is the managed account service's; the routes admit the caller, apply
// fixed per-minute limits, bind the bodies and answer its views.
//
// Only the trusted desktop page or the holder of the owner token may call
// them: a sign-in, a checkout or a disconnect is never an outside agent's.
#pragma once

#include "system/http/router.h"

namespace zolvex::handler {

void RegisterZolvexConnectionRoutes(http::Group& api);

}  // namespace zolvex::handler
