#include <memory>

#include "app/service.h"
#include "generation/text/prompt_port.h"
#include "prompts/service.h"

namespace zolvex::app {

std::shared_ptr<const prompts::Service> Service::PromptService() const {
  if (options_.prompts) return options_.prompts;
  // Built on each call and not kept: the service holds nothing but the
  // repository handle, so there is no state a later call could miss.
  return std::make_shared<const prompts::Service>(options_.repo ? *options_.repo
                                                                : repository::Repository());
}

}  // namespace zolvex::app
