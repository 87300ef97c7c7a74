// The protocol choice of the program: the declarative or module adapter
// that the request's interface type names in the registries the context
// reaches (its own, the official one, the built-ins). Stateless; any thread
// may ask it.
#pragma once

#include "providers/generation/runner.h"

namespace zolvex::generation {

class RegistryProtocolChoice final : public ProtocolChoice {
 public:
  std::shared_ptr<const protocol::Adapter> ChooseProtocol(const Context& ctx,
                                                          const Input& input) const override;
};

}  // namespace zolvex::generation
