// The prompt settings routes (the user's customisation of each prompt
// operation) and the user's style profiles ("我的风格"), registered under
// "/api" by the route tree root when the application service offers
// PromptRouteService. The style profile routes answer only while the
// feature "shortDrama" is on. Each handler runs on its request's thread.
#pragma once

#include <cstdint>

#include "handler/ports.h"
#include "http/router.h"

namespace zolvex::prompts {
class Service;
}

namespace zolvex::handler {

inline constexpr int64_t kPromptCustomizationBodyLimit = 65536;
inline constexpr int64_t kStyleProfileBodyLimit = 327680;
inline constexpr int64_t kStyleProfileFavoriteBodyLimit = 65536;

// Called from request threads concurrently.
class PromptRouteService : public virtual FeatureGates {
 public:
  // The workspace's prompts service; nullptr when it has none.
  virtual const prompts::Service* PromptService() = 0;
};

void RegisterPromptTemplateRoutes(http::Group& api, PromptRouteService* service);
void RegisterStyleProfileRoutes(http::Group& api, PromptRouteService* service);

}  // namespace zolvex::handler
