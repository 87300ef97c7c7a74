// A provider request on its way out: the HTTP request together with the
// Context it is sent under. Authentication may rebind the context (a video
// download carries the credential values the transport must strip when a
// redirect leaves the provider's origin), so the two travel as one value.
//
// A plain value: one thread at a time.
#pragma once

#include "base/kernel/context.h"
#include "system/outbound/http.h"

namespace zolvex::generation {

struct ProviderRequest {
  Context ctx = Context::Background();
  outbound::HttpRequest http;
};

}  // namespace zolvex::generation
