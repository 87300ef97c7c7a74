/*
 * Keeps the descriptors of known node types in one map ordered by type, with a second map
 * recording which types each plug-in added. Readers take mu_ shared and get copies, so a result
 * stays valid while plug-ins come and go; writers take it exclusively. Built-in types enter
 * through New and stay, while plug-in types can be replaced or removed as a set. BuiltinRegistry
 * gives the process one shared instance.
 */
#include "providers/capability/registry.h"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>
#include <set>

#include "base/kernel/logger.h"
#include "base/kernel/text.h"

namespace zolvex::capability {

// Nothing is defaulted here, so each descriptor has to be complete. The first refusal drops the
// registry built so far.
Result<std::unique_ptr<Registry>> Registry::New(std::vector<Descriptor> descriptors) {
  std::unique_ptr<Registry> r(new Registry());
  std::map<std::string, std::string> mode_owner;
  for (auto& d : descriptors) {
    ZX_RETURN_IF_ERROR(NormalizeDescriptor(d, false));
    if (!d.generation_mode.empty()) {
      // emplace leaves an existing entry alone, so on a clash it->second still names the type that
      // claimed the mode first.
      auto [it, fresh] = mode_owner.emplace(d.generation_mode, d.type);
      if (!fresh) {
        return Fail(fmt::format("generation mode {} is registered by both {} and {}",
                                QuoteText(d.generation_mode), QuoteText(it->second),
                                QuoteText(d.type)));
      }
    }
    if (r->descriptors_.contains(d.type)) {
      return Fail(fmt::format("duplicate canvas capability {}", QuoteText(d.type)));
    }
    // The key is copied out before d is moved into the map.
    std::string key = d.type;
    r->descriptors_.emplace(std::move(key), std::move(d));
  }
  return r;
}

Result<std::unique_ptr<Registry>> NewRegistry(std::vector<Descriptor> descriptors) {
  return Registry::New(std::move(descriptors));
}

std::pair<Descriptor, bool> Registry::Resolve(std::string_view type) const {
  std::string key = NormalizeType(type);
  std::shared_lock lock(mu_);
  auto it = descriptors_.find(key);
  if (it == descriptors_.end()) return {Descriptor{}, false};
  return {it->second, true};
}

// An unknown type comes back trimmed but in its own case: " Nope " gives "Nope".
std::string Registry::LabelFor(std::string_view type) const {
  auto [d, found] = Resolve(type);
  if (found && !Trim(d.label).empty()) return d.label;
  return Trim(type);
}

std::vector<Descriptor> Registry::List() const {
  std::vector<Descriptor> out;
  {
    std::shared_lock lock(mu_);
    out.reserve(descriptors_.size());
    for (const auto& [type, d] : descriptors_) out.push_back(d);
  }
  // The map already orders by type in byte order.
  return out;
}

std::vector<std::string> Registry::Types() const {
  std::vector<std::string> out;
  // List returns copies, so moving the type out of them does not touch the registry.
  for (auto& d : List()) out.push_back(std::move(d.type));
  return out;
}

Status Registry::SetPluginDescriptors(std::string_view plugin_id,
                                      std::vector<Descriptor> descriptors) {
  std::string id = Trim(plugin_id);
  if (id.empty()) return Fail("plugin id is required");
  std::unique_lock lock(mu_);
  return SetPluginDescriptorsLocked(std::move(id), std::move(descriptors));
}

// The caller must hold mu_ exclusively; nothing in here may lock it again, so Resolve and List are
// off limits. The plug-in's old types go first, which lets it declare them again. A refusal after
// that leaves it with none.
Status Registry::SetPluginDescriptorsLocked(std::string id, std::vector<Descriptor> descriptors) {
  if (auto it = plugin_nodes_.find(id); it != plugin_nodes_.end()) {
    for (const auto& type : it->second) descriptors_.erase(type);
    plugin_nodes_.erase(it);
  }
  // An empty list is how a plug-in is removed.
  if (descriptors.empty()) return Ok();
  std::set<std::string> seen;
  std::vector<std::string> types;
  // All descriptors are checked before any is stored, so a set never goes in by halves.
  for (auto& d : descriptors) {
    ZX_RETURN_IF_ERROR(NormalizeDescriptor(d, true));
    // seen catches repeats within this set, descriptors_ clashes with built-in types and other
    // plug-ins.
    if (!seen.insert(d.type).second || descriptors_.contains(d.type)) {
      return Fail(fmt::format("duplicate canvas capability {}", QuoteText(d.type)));
    }
    types.push_back(d.type);
  }
  for (auto& d : descriptors) {
    std::string key = d.type;
    descriptors_.emplace(std::move(key), std::move(d));
  }
  plugin_nodes_.emplace(std::move(id), std::move(types));
  return Ok();
}

// All old plug-in types go before any new ones arrive, so a type can move from one plug-in to
// another. If two claim the same type, the earlier in the list keeps it and the later one's whole
// set is refused. The lock is held throughout, so no reader sees the gap.
std::map<std::string, Error> Registry::ReplacePluginDescriptors(
    std::vector<std::pair<std::string, std::vector<Descriptor>>> plugins) {
  std::map<std::string, Error> refused;
  std::unique_lock lock(mu_);
  for (const auto& [id, types] : plugin_nodes_) {
    for (const auto& type : types) descriptors_.erase(type);
  }
  plugin_nodes_.clear();
  for (auto& [plugin_id, descriptors] : plugins) {
    std::string id = Trim(plugin_id);
    if (id.empty()) {
      // Filed under the id as given, since the trimmed one is empty.
      refused.emplace(plugin_id, Error::New("plugin id is required"));
      continue;
    }
    if (auto st = SetPluginDescriptorsLocked(id, std::move(descriptors)); !st) {
      refused.emplace(std::move(id), st.error());
    }
  }
  return refused;
}

// Erases just the types recorded for plug-ins, so built-in ones stay.
void Registry::ResetPluginDescriptors() {
  std::unique_lock lock(mu_);
  for (const auto& [id, types] : plugin_nodes_) {
    for (const auto& type : types) descriptors_.erase(type);
  }
  plugin_nodes_.clear();
}

Status Registry::ValidateReferenceConnection(std::string_view source_type,
                                             std::string_view target_type) const {
  auto [source, source_found] = Resolve(source_type);
  if (!source_found) return Fail(fmt::format("未知的节点类型 {}", Trim(source_type)));
  auto [target, target_found] = Resolve(target_type);
  if (!target_found) return Fail(fmt::format("未知的节点类型 {}", Trim(target_type)));
  return ValidateReferenceConnectionBetween(source, target);
}

Registry& BuiltinRegistry() {
  // Built once; the table is fixed, so a refusal is a programming error.
  static Registry* shared = [] {
    auto r = NewRegistry(BuiltinDescriptors());
    if (!r) {
      ProcessLogger("capability").Error("built-in canvas node types: " + r.error().Text());
      std::abort();
    }
    // Ownership is given up and the object is never deleted, so references to it stay valid even
    // during static destruction.
    return r->release();
  }();
  return *shared;
}

}  // namespace zolvex::capability
