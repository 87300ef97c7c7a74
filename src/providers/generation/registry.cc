/*
 * Resolves interface ids to protocol adapters through a registry carried in the Context, and
 * builds a fallback registry from plug-in packages on disk. The context lookups all go through one
 * resolver, which treats a bare context as an empty registry and narrows nothing; its callers then
 * filter by how the adapter is executed. The fallback is found from the environment or the
 * executable's path, built under a lock and shared for the life of the process. The validation
 * functions turn a failed lookup, an unavailable adapter or an unsupported capability into an
 * error text.
 */
#include "providers/generation/registry.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <system_error>

#include "base/kernel/environment_names.h"
#include "base/kernel/files.h"
#include "base/kernel/logger.h"
#include "base/kernel/text.h"
#include "providers/builtins/catalogue.h"
#include "providers/protocol/manifest_loader.h"
#include "providers/protocol/plugin_package.h"

namespace zolvex::generation {
namespace fs = std::filesystem;
namespace {

// A type local to this file, so other files can reach the stored value only through the two
// context functions below.
struct RegistryValue {
  RegistryPtr registry;
};

// Hands out one shared object. ValidateGenerationInterface recognises a failed load by comparing
// pointers with it, so a fresh empty registry per call would break that test.
const RegistryPtr& EmptyRegistry() {
  static const RegistryPtr empty = std::make_shared<const protocol::Registry>();
  return empty;
}

// The result is never null, so callers dereference it unchecked.
RegistryPtr ChosenRegistry(const Context& ctx) {
  RegistryPtr r = ProtocolRegistryFromContext(ctx);
  return r ? r : EmptyRegistry();
}

// Several ids may share one display name, as the two "火山方舟" rows do, so a name cannot be mapped
// back to an id.
constexpr std::pair<std::string_view, std::string_view> kOfficialVideoInterfaces[] = {
    {"newapi", "OpenAI Videos"},
    {"xai-video", "xAI"},
    {"gemini-veo", "Gemini Veo"},
    {"agnes-video", "Agnes"},
    {"novita-video", "Novita"},
    {"minimax-video", "MiniMax"},
    {"newapi-channel-1", "NewAPI 媒体任务"},
    {"newapi-channel-2", "NewAPI Video Generations"},
    {"volcengine-ark-video", "火山方舟"},
    {"video-generations-json", "视频生成 JSON"},
    {"volcengine-jimeng-video", "即梦"},
    {"volcengine-ark-agent-plan-video", "火山方舟"},
};

// Each id doubles as the folder name searched for, and the order here is the order in which the
// adapters are added.
constexpr std::string_view kPreinstalledPlugins[] = {"zolvex-plugin-jq8v", "zolvex-plugin-pelvu"};

bool IsDir(const fs::path& p) {
  std::error_code ec;
  // With the error_code form, a missing or unreadable path counts as "not a directory" instead of
  // throwing.
  return fs::is_directory(p, ec);
}

// Reports a failed build once per distinct reason, so a missing folder does
// not fill the log on every lookup.
void LogBuildFailure(const Error& err) {
  // The reasons seen are kept for the whole process, so one that returns after a different failure
  // is not logged again.
  static std::mutex mu;
  static std::set<std::string> seen;
  std::lock_guard lock(mu);
  if (seen.insert(err.Text()).second) {
    ProcessLogger("generation").Warn("official protocol plug-ins not loaded: " + err.Text());
  }
}

fs::path SelfExecutable() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  // An empty path leaves no installation folder to try, and then only the environment setting can
  // name one.
  return ec ? fs::path() : p;
}

}  // namespace

Context WithProtocolRegistry(const Context& ctx, RegistryPtr registry) {
  return ctx.WithValue(RegistryValue{std::move(registry)});
}

RegistryPtr ProtocolRegistryFromContext(const Context& ctx) {
  const RegistryValue* v = ctx.Value<RegistryValue>();
  // Null means either that no value was stored or that a null registry was; callers need not tell
  // them apart.
  return v ? v->registry : nullptr;
}

std::pair<protocol::AdapterPtr, bool> ProtocolAdapterForContext(const Context& ctx,
                                                                std::string_view interface_id) {
  protocol::AdapterPtr a = ChosenRegistry(ctx)->Resolve(Trim(interface_id));
  return {a, a != nullptr};
}

std::pair<protocol::AdapterPtr, bool> DeclarativeProtocolAdapterForContext(
    const Context& ctx, std::string_view interface_id) {
  auto [a, found] = ProtocolAdapterForContext(ctx, interface_id);
  if (!found) return {nullptr, false};
  std::string execution = a->Metadata().execution;
  // Anything else, a found adapter included, is reported as not found.
  if (execution != "declarative" && execution != "module") return {nullptr, false};
  return {a, true};
}

AgentAdapterMatch AgentProtocolAdapterForContext(const Context& ctx,
                                                 std::string_view interface_id) {
  auto [a, found] = ProtocolAdapterForContext(ctx, interface_id);
  // Narrower than the lookup above: a "module" adapter is not accepted here.
  if (!found || a->Metadata().execution != "declarative") return {};
  const protocol::Capabilities capabilities = a->Capabilities();
  auto* agent = capabilities.agent;
  if (!agent) return {};
  auto* capability = capabilities.agent_capability;
  // An adapter that gives no capability object is still a match, but with available false, so the
  // two fields have to be read separately.
  return {a, agent, capability ? capability->AgentAvailable() : false};
}

Context EnsureOfficialProtocolAdapter(const Context& ctx, std::string_view interface_id) {
  // A registry already in the context wins even when it lacks this id; the two are never merged.
  if (ProtocolRegistryFromContext(ctx)) return ctx;
  std::string id = Trim(interface_id);
  if (id.empty()) return ctx;
  RegistryPtr official = LoadOfficialFallbackRegistry();
  // No null check is needed, because a failed load yields the empty registry, which resolves to
  // nothing and leaves ctx unchanged.
  protocol::AdapterPtr a = official->Resolve(id);
  if (!a || a->Metadata().execution != "declarative") return ctx;
  return WithProtocolRegistry(ctx, official);
}

std::pair<std::string, bool> OfficialDeclarativeVideoInterface(std::string_view interface_id) {
  std::string id = Trim(interface_id);
  for (const auto& [key, name] : kOfficialVideoInterfaces) {
    if (key == id) return {std::string(name), true};
  }
  return {"", false};
}

std::vector<fs::path> OfficialPluginPackageCandidates(const fs::path& executable) {
  std::vector<fs::path> out;
  // Without this, the parent path would be empty and the first candidate would become the relative
  // "plugin-packages", which is the working folder.
  if (executable.empty()) return out;
  fs::path dir = executable.parent_path();
  out.push_back((dir / "plugin-packages").lexically_normal());
  // For "/opt/z/bin/zolvex" the candidates are "/opt/z/bin/plugin-packages" and
  // "/opt/z/share/zolvex/plugin-packages". The ".." is folded as text, so the folders need not
  // exist.
  out.push_back((dir / ".." / "share" / "zolvex" / "plugin-packages").lexically_normal());
  return out;
}

Result<fs::path> OfficialPluginPackageDir(const EnvLookup& env, const fs::path& executable) {
  // An empty lookup function and a value of blanks both count as unset.
  std::string configured = Trim(env ? env(kEnvZadavuOfficialPluginDir) : std::string());
  if (!configured.empty()) {
    // A setting that names no directory is an error and does not fall through to the candidates,
    // so a mistyped path cannot quietly select another set of plug-ins.
    if (!IsDir(configured)) {
      return Fail("ZADAVU_OFFICIAL_PLUGIN_DIR 不是可读目录：" + configured);
    }
    return fs::path(configured);
  }
  for (const fs::path& candidate : OfficialPluginPackageCandidates(executable)) {
    if (IsDir(candidate)) return candidate;
  }
  return Fail("未找到官方插件目录 plugin-packages；请设置 ZADAVU_OFFICIAL_PLUGIN_DIR");
}

// The order is the priority, since BuildOfficialRegistry takes the first folder that exists. With
// "/opt/z/plugin-packages" as the official folder, the first candidate is
// "/opt/z/agent-host/bundled-plugins/<id>".
std::vector<fs::path> OfficialBundledPluginDirCandidates(const fs::path& official_dir,
                                                         const fs::path& executable,
                                                         std::string_view plugin_id) {
  std::vector<fs::path> out;
  out.push_back(
      (official_dir / ".." / "agent-host" / "bundled-plugins" / plugin_id).lexically_normal());
  out.push_back((official_dir / plugin_id).lexically_normal());
  if (!executable.empty()) {
    fs::path dir = executable.parent_path();
    out.push_back((dir / "agent-host" / "bundled-plugins" / plugin_id).lexically_normal());
    out.push_back((dir / ".." / "share" / "zolvex" / "agent-host" / "bundled-plugins" / plugin_id)
                      .lexically_normal());
  }
  return out;
}

Result<RegistryPtr> BuildOfficialRegistry(const fs::path& official_dir,
                                          const fs::path& executable) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(official_dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  // An error while opening or advancing ends the loop and lands here, so a partial listing is
  // never used.
  if (ec) return Fail(Error::FromErrno(ec.value(), "read " + official_dir.string()));
  // A directory listing has no order of its own; sort by name so that two
  // machines build the same registry.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });

  std::vector<protocol::AdapterPtr> adapters;
  adapters.reserve(entries.size() + 2);
  // Adds every provider of one manifest. The macro inside returns from the lambda only, so each
  // call is wrapped to pass the failure out of the build.
  auto add = [&](const protocol::PluginPackage& package) -> Status {
    ZX_ASSIGN_OR_RETURN(auto loaded, protocol::LoadInstalledProviders(package.manifest_raw));
    for (auto& a : loaded) adapters.push_back(std::move(a));
    return Ok();
  };
  for (std::string_view id : kPreinstalledPlugins) {
    for (const fs::path& candidate :
         OfficialBundledPluginDirCandidates(official_dir, executable, id)) {
      // A plug-in found in none of the candidates is skipped without an error, but a folder that
      // exists and does not parse fails the whole build.
      if (!IsDir(candidate)) continue;
      ZX_ASSIGN_OR_RETURN(auto package, protocol::ParsePluginPackageDir(candidate.string()));
      ZX_RETURN_IF_ERROR(add(package));
      // Stops at the first match, so that a plug-in present in two places is loaded once.
      break;
    }
  }
  for (const fs::directory_entry& entry : entries) {
    // A directory is passed over even when its name has the package ending.
    if (entry.is_directory(ec)) continue;
    if (!ToLowerAscii(entry.path().filename().string()).ends_with(".zolvex-plugin")) continue;
    ZX_ASSIGN_OR_RETURN(std::string bytes,
                        ReadFileLimited(entry.path(), protocol::kPluginPackageMaxBytes));
    ZX_ASSIGN_OR_RETURN(auto package, protocol::ParsePluginPackage(bytes));
    ZX_RETURN_IF_ERROR(add(package));
  }
  ZX_ASSIGN_OR_RETURN(auto registry, protocol::NewRegistry(std::move(adapters)));
  return RegistryPtr(std::move(registry));
}

RegistryPtr LoadOfficialFallbackRegistry() {
  static std::mutex mu;
  static RegistryPtr loaded;
  // Held for the whole build, so threads arriving together wait for one result instead of each
  // reading the packages.
  std::lock_guard lock(mu);
  if (loaded) return loaded;
  fs::path exe = SelfExecutable();
  auto dir = OfficialPluginPackageDir(ProcessEnv(), exe);
  if (!dir) {
    LogBuildFailure(dir.error());
    return EmptyRegistry();
  }
  auto built = BuildOfficialRegistry(*dir, exe);
  if (!built) {
    LogBuildFailure(built.error());
    return EmptyRegistry();
  }
  // Reached only on success. The failure paths return before it, which leaves the cache empty and
  // lets the next call try again.
  loaded = *built;
  return loaded;
}

std::string_view TextInterfaceAlias(std::string_view interface_type) {
  if (interface_type == "responses") return "openai-response";
  if (interface_type == "gemini-generate-content" ||
      interface_type == "google-gemini-generate-content") {
    return "";
  }
  // The view still points at the caller's text, so it is valid only as long as that text is.
  // Blanks are not trimmed, so " responses" comes back unchanged.
  return interface_type;
}

Status ValidateGenerationInterfaceWithRegistry(const protocol::Registry& registry,
                                               std::string_view capability,
                                               std::string_view interface_type) {
  std::string id = Trim(interface_type);
  // No interface type named is valid, whatever the capability.
  if (id.empty()) return Ok();
  protocol::AdapterPtr a = registry.Resolve(id);
  if (!a) return Fail("接口类型 " + id + " 未安装");
  protocol::Metadata meta = a->Metadata();
  // A stated reason blocks the adapter even when it is enabled. One disabled without a reason
  // gives a message that ends at the colon.
  if (!meta.enabled || !meta.unavailable_reason.empty()) {
    return Fail("接口类型 " + id + " 当前不可用：" + meta.unavailable_reason);
  }
  if (capability.empty()) return Ok();
  if (std::find(meta.categories.begin(), meta.categories.end(), capability) ==
      meta.categories.end()) {
    return Fail("接口类型 " + id + " 不支持" + std::string(capability) + "生成");
  }
  return Ok();
}

Status ValidateGenerationInterface(std::string_view capability, std::string_view interface_type) {
  RegistryPtr official = LoadOfficialFallbackRegistry();
  RegistryPtr builtins = builtins::Builtins();
  RegistryPtr chosen = official;
  std::string id = Trim(interface_type);
  // The built-ins are used when the official load failed, or when only they know the id. An id
  // known to neither stays with the official registry and is reported as not installed.
  if (official == EmptyRegistry() || (!official->Resolve(id) && builtins->Resolve(id))) {
    chosen = builtins;
  }
  return ValidateGenerationInterfaceWithRegistry(*chosen, capability, interface_type);
}

}  // namespace zolvex::generation
