// The provider configuration as the window's settings page reads it: the
// same document as GET "/workspace/model-config", with every credential of
// every channel shown only as the redaction marker. The page writes through
// PUT "/workspace/model-config"; a marker sent back keeps the stored value,
// so the page never needs a key it did not type itself.
#pragma once

#include "app/handler/services.h"
#include "system/http/router.h"

namespace zolvex::handler {

// GET "/settings/model-config"; "unavailable" without a provider
// configuration in the request's runtime dependencies.
void RegisterSettingsModelConfigRoutes(http::Group& api, const Services* services);

}  // namespace zolvex::handler
