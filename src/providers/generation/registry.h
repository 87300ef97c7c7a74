// Which protocol adapter a channel's interface type names. The application
// service puts the registry of the installed plug-ins into each task's
// Context; code that runs without one finds nothing, except where it asks
// for the official fallback registry, which is built once from the
// official plug-in packages installed with the program.
//
// The official packages are looked for only where the program itself was
// installed: ZADAVU_OFFICIAL_PLUGIN_DIR when set (alone), else
// "plugin-packages" beside the executable or in "../share/zolvex" from it.
// The working folder is never searched, so a package dropped into whatever
// folder the program was started from cannot become trusted code.
//
// Lookups are safe from any thread; the fallback registry is built under one
// lock, and a failed build is tried again on the next call.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/kernel/context.h"
#include "base/kernel/env.h"
#include "base/kernel/error.h"
#include "providers/protocol/registry.h"

namespace zolvex::generation {

using RegistryPtr = std::shared_ptr<const protocol::Registry>;

// A child of ctx carrying the registry (a null one counts as none).
Context WithProtocolRegistry(const Context& ctx, RegistryPtr registry);
// The context's registry, or null.
RegistryPtr ProtocolRegistryFromContext(const Context& ctx);

// Resolution never fails: anything not found is (null, false).
std::pair<protocol::AdapterPtr, bool> ProtocolAdapterForContext(const Context& ctx,
                                                                std::string_view interface_id);
// Only adapters executed "declarative" or "module".
std::pair<protocol::AdapterPtr, bool> DeclarativeProtocolAdapterForContext(
    const Context& ctx, std::string_view interface_id);
struct AgentAdapterMatch {
  protocol::AdapterPtr adapter;  // null when none
  const protocol::AgentAdapter* agent = nullptr;
  bool available = false;
};
// A declarative adapter that builds agent requests.
AgentAdapterMatch AgentProtocolAdapterForContext(const Context& ctx, std::string_view interface_id);
// ctx with the official registry attached when ctx has none and the
// official registry has a declarative adapter for the id.
Context EnsureOfficialProtocolAdapter(const Context& ctx, std::string_view interface_id);
// The display name of an official video interface (trimmed id, exact).
std::pair<std::string, bool> OfficialDeclarativeVideoInterface(std::string_view interface_id);

// The folder of the official packages.
Result<std::filesystem::path> OfficialPluginPackageDir(const EnvLookup& env,
                                                       const std::filesystem::path& executable);
std::vector<std::filesystem::path> OfficialPluginPackageCandidates(
    const std::filesystem::path& executable);
std::vector<std::filesystem::path> OfficialBundledPluginDirCandidates(
    const std::filesystem::path& official_dir, const std::filesystem::path& executable,
    std::string_view plugin_id);
// Builds a registry from the official folder: the preinstalled plug-in
// folders first, then every ".zolvex-plugin" file (any case) in listing
// order.
Result<RegistryPtr> BuildOfficialRegistry(const std::filesystem::path& official_dir,
                                          const std::filesystem::path& executable);
// The process's official fallback registry (the process environment and
// /proc/self/exe); empty until a build succeeds.
RegistryPtr LoadOfficialFallbackRegistry();

// The id a text task's interface type names, for the names a model's
// profile may carry besides the adapters' own (the assistant's spellings,
// so a profile written for the assistant runs text tasks too): "responses"
// is "openai-response"; the Gemini names have no text runner of their own,
// so they give "" and such a model is sent its channel's own form, as it
// was before a profile's interface reached text tasks. Any other id is
// given back as it came.
std::string_view TextInterfaceAlias(std::string_view interface_type);

// "接口类型 %s 未安装", "接口类型 %s 当前不可用：%s", "接口类型 %s 不支持%s生成".
Status ValidateGenerationInterfaceWithRegistry(const protocol::Registry& registry,
                                               std::string_view capability,
                                               std::string_view interface_type);
// Against the official fallback registry, else the built-in protocols.
Status ValidateGenerationInterface(std::string_view capability, std::string_view interface_type);

}  // namespace zolvex::generation
