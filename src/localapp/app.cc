/*
 * Builds an App only when every port pointer is set, so Start, Stop and Close can use lifecycle
 * without a null check. Table order decides the error: with projects and tasks both absent,
 * projects is named.
 */
#include "localapp/app.h"

namespace zolvex::localapp {

Result<App> App::New(Ports ports) {
  const std::pair<bool, const char*> checks[] = {
      {ports.workspace != nullptr, "workspace"},
      {ports.projects != nullptr, "projects"},
      {ports.assets != nullptr, "assets"},
      {ports.tasks != nullptr, "tasks"},
      {ports.generation != nullptr, "generation"},
      {ports.provider_config != nullptr, "provider config"},
      {ports.model_capability != nullptr, "model capability"},
      {ports.lifecycle != nullptr, "lifecycle"},
  };
  for (const auto& [present, word] : checks) {
    if (!present) return Fail(std::string("local app requires ") + word + " port");
  }
  return App(std::move(ports));
}

}  // namespace zolvex::localapp
