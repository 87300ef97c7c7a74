#include "providers/protocol/registry.h"

#include <algorithm>
#include <mutex>

#include "base/kernel/text.h"
#include "base/kernel/utf8.h"

namespace zolvex::protocol {
namespace {

bool Contains(const std::vector<std::string>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

}  // namespace

std::vector<std::string> ResolvableIDs(const protocol::Metadata& metadata) {
  std::vector<std::string> ids;
  auto add = [&](std::string_view raw) {
    std::string_view id = TrimSpace(raw);
    if (!id.empty() && !Contains(ids, id)) ids.emplace_back(id);
  };
  add(metadata.id);
  if (TrimSpace(metadata.id) == "gemini-generate-content") add("google-gemini-generate-content");
  for (const std::string& alias : metadata.legacy_aliases) add(alias);
  return ids;
}

bool Usable(const protocol::Metadata& metadata) {
  return metadata.enabled && metadata.unavailable_reason.empty();
}

zolvex::Status Registry::Register(AdapterPtr adapter) {
  if (!adapter) return Fail("protocol adapter is nil");
  protocol::Metadata meta = adapter->Metadata();
  std::string id = Trim(meta.id);
  if (id.empty() || TrimSpace(meta.version).empty()) {
    return Fail("protocol adapter metadata requires id and version");
  }
  std::vector<std::string> aliases = ResolvableIDs(meta);
  aliases.erase(aliases.begin());  // the id itself
  std::unique_lock lock(mu_);
  if (adapters_.contains(id)) {
    return Fail("protocol adapter " + QuoteText(id) + " is already registered");
  }
  for (const std::string& alias : aliases) aliases_[alias].push_back(id);
  adapters_.emplace(std::move(id), Entry{std::move(adapter), std::move(aliases)});
  return Ok();
}

bool Registry::Unregister(std::string_view raw) {
  std::string_view id = TrimSpace(raw);
  std::unique_lock lock(mu_);
  auto it = adapters_.find(id);
  if (it == adapters_.end()) return false;
  for (const std::string& alias : it->second.aliases) {
    auto a = aliases_.find(alias);
    if (a == aliases_.end()) continue;
    std::erase(a->second, it->first);
    if (a->second.empty()) aliases_.erase(a);
  }
  adapters_.erase(it);
  return true;
}

AdapterPtr Registry::Get(std::string_view raw) const {
  std::string_view id = TrimSpace(raw);
  std::shared_lock lock(mu_);
  auto it = adapters_.find(id);
  return it == adapters_.end() ? nullptr : it->second.adapter;
}

AdapterPtr Registry::Resolve(std::string_view raw) const {
  std::string_view id = TrimSpace(raw);
  if (id.empty()) return nullptr;
  std::shared_lock lock(mu_);
  if (auto it = adapters_.find(id); it != adapters_.end()) return it->second.adapter;
  auto a = aliases_.find(id);
  if (a == aliases_.end()) return nullptr;
  // The index holds registered ids only, the earliest registration first.
  return adapters_.find(a->second.front())->second.adapter;
}

std::vector<protocol::Metadata> Registry::List(std::string_view surface,
                                               std::string_view capability,
                                               bool include_unusable) const {
  std::vector<protocol::Metadata> out;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, entry] : adapters_) {
      protocol::Metadata meta = entry.adapter->Metadata();
      if (!include_unusable && !Usable(meta)) continue;
      if (!capability.empty() && !Contains(meta.categories, capability)) continue;
      if (!surface.empty() && !Contains(meta.scopes, surface)) continue;
      out.push_back(std::move(meta));
    }
  }
  std::sort(out.begin(), out.end(),
            [](const protocol::Metadata& a, const protocol::Metadata& b) { return a.id < b.id; });
  return out;
}

bool Registry::IsCapability(std::string_view id_or_alias, std::string_view capability) const {
  AdapterPtr adapter = Resolve(id_or_alias);
  if (!adapter) return false;
  protocol::Metadata meta = adapter->Metadata();
  return Usable(meta) && Contains(meta.categories, capability);
}

zolvex::Result<std::shared_ptr<Registry>> NewRegistry(std::vector<AdapterPtr> adapters) {
  auto registry = std::make_shared<Registry>();
  for (AdapterPtr& a : adapters) ZX_RETURN_IF_ERROR(registry->Register(std::move(a)));
  return registry;
}

}  // namespace zolvex::protocol
