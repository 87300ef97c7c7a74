/*
 * Reduces the registry lookup's adapter and found flag to one pointer, null when the interface
 * type has no adapter.
 */
#include "providers/generation/protocol_choice.h"

#include "providers/generation/registry.h"

namespace zolvex::generation {

std::shared_ptr<const protocol::Adapter> RegistryProtocolChoice::ChooseProtocol(
    const Context& ctx, const Input& input) const {
  auto [adapter, found] = DeclarativeProtocolAdapterForContext(ctx, input.config.interface_type);
  return found ? adapter : nullptr;
}

}  // namespace zolvex::generation
