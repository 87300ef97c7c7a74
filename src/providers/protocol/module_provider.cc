/*
 * Answers the five request operations of a module provider with one shared error, and ties the
 * module providers of an adapter list to their package. Binding works on copies and swaps the
 * list's pointers, so an adapter held elsewhere keeps its old values.
 */
#include "providers/protocol/module_provider.h"

#include <filesystem>

#include "base/kernel/utf8.h"

namespace zolvex::protocol {

zolvex::Result<RequestSpec> ModuleProvider::BuildCreate(const Context&,
                                                        const RequestContext&) const {
  return Fail(kErrModuleProvider);
}
zolvex::Result<CreateResult> ModuleProvider::ParseCreate(const Context&, std::string_view) const {
  return Fail(kErrModuleProvider);
}
zolvex::Result<RequestSpec> ModuleProvider::BuildPoll(const Context&, const PollContext&) const {
  return Fail(kErrModuleProvider);
}
zolvex::Result<PollResult> ModuleProvider::ParsePoll(const Context&, const PollContext&,
                                                     std::string_view) const {
  return Fail(kErrModuleProvider);
}
zolvex::Result<RequestSpec> ModuleProvider::BuildCancel(const Context&, const PollContext&) const {
  return Fail(kErrModuleProvider);
}

std::vector<AdapterPtr>& BindModuleProviders(std::vector<AdapterPtr>& adapters,
                                             std::string_view package_dir,
                                             std::string_view revision) {
  const bool has_dir = !TrimSpace(package_dir).empty();
  for (AdapterPtr& adapter : adapters) {
    // The cast gives null for other kinds of adapter, which keep their place in the list
    // untouched.
    auto module = std::dynamic_pointer_cast<const ModuleProvider>(adapter);
    if (!module) continue;
    if (!has_dir) {
      // The metadata is copied before it is changed, so the replacement differs from the original
      // in just these two members.
      protocol::Metadata info = module->info;
      info.enabled = false;
      info.unavailable_reason = "JS 生成接口只能来自 npm 插件包";
      adapter = std::make_shared<const UnavailableAdapter>(std::move(info));
      continue;
    }
    // The copy is still mutable here and becomes const once it is stored in the list. Joining
    // "/p/pkg" with "./dist/gen.js" gives "/p/pkg/dist/gen.js" after normalising; a module path
    // that is already absolute replaces the folder.
    auto bound = std::make_shared<ModuleProvider>(*module);
    // Module paths are kept in "/" form, which is this platform's separator.
    bound->module = (std::filesystem::path(std::string(package_dir)) / module->module)
                        .lexically_normal()
                        .string();
    bound->revision = std::string(revision);
    adapter = std::move(bound);
  }
  return adapters;
}

}  // namespace zolvex::protocol
