// The prompt settings routes (the user's customisation of each prompt
// operation) and the user's style profiles ("我的风格"), registered under
// "/api" by the route tree root with the workspace's prompts service. The
// style profile routes answer only while the feature "shortDrama" is on.
// Each handler runs on its request's thread.
#pragma once

#include <cstdint>

#include "app/handler/services.h"
#include "system/http/router.h"

namespace zolvex::handler {

inline constexpr int64_t kPromptCustomizationBodyLimit = 65536;
inline constexpr int64_t kStyleProfileBodyLimit = 327680;
inline constexpr int64_t kStyleProfileFavoriteBodyLimit = 65536;

void RegisterPromptTemplateRoutes(http::Group& api, const Services* service);
void RegisterStyleProfileRoutes(http::Group& api, const Services* service);

}  // namespace zolvex::handler
