// What follows the live plug-in map outside the registry: the enabled
// package plug-ins the front end loads, the skill-sync hook and its
// dispatch, and the canvas node types of enabled plug-ins.
#include <algorithm>
#include <mutex>
#include <set>

#include "base/kernel/json_writer.h"
#include "base/kernel/text.h"
#include "base/kernel/utf8.h"
#include "providers/capability/registry.h"
#include "providers/plugins/runtime.h"
#include "providers/protocol/manifest.h"

namespace zolvex::plugins {
namespace {

// A package plug-in qualifies even without skill folders, so the hook also hears of it and is told
// that no skills are active.
bool QualifiesForSkillSync(const Record& r) {
  return !r.skill_dirs.empty() || r.source == "package" || !r.package_dir.empty();
}

// Case and outer white space do not matter: " Integer " gives "number". A type not named here, or
// an empty one, is treated as text.
std::string PatchKind(std::string_view type) {
  const std::string t = ToLowerAscii(Trim(type));
  if (t == "int" || t == "integer" || t == "float" || t == "number") return "number";
  if (t == "bool" || t == "boolean") return "boolean";
  return "string";
}

// Anything below 1 counts as not set. With own = 0 and a size map holding width 480 the answer is
// 480; if the map says 0 or lacks the key, the fallback is used.
double NodeSide(int64_t own, const std::optional<std::map<std::string, int64_t>>& size,
                const char* key, double fallback) {
  int64_t v = own;
  if (v < 1 && size) {
    if (auto it = size->find(key); it != size->end()) v = it->second;
  }
  return v < 1 ? fallback : static_cast<double>(v);
}

capability::Descriptor NodeDescriptor(const protocol::Manifest& manifest,
                                      const protocol::ManifestZadavuNode& node) {
  capability::Descriptor d;
  d.type = node.NodeType();
  d.version = Trim(manifest.metadata.version);
  // A manifest without a version, or with a blank one, still yields a descriptor with a version.
  if (d.version.empty()) d.version = "1";
  d.label = node.NodeLabel();
  d.purpose = Trim(manifest.metadata.description);
  if (d.purpose.empty()) d.purpose = node.NodeLabel();
  d.default_width = NodeSide(node.default_width, node.default_size, "width", 360);
  d.default_height = NodeSide(node.default_height, node.default_size, "height", 260);
  d.input_kind = "text";
  d.connection.can_source = true;
  d.connection.can_target = true;
  d.connection.accepted_input_kinds = {"text", "image", "video", "audio"};
  d.can_update = true;
  d.summary_fields = {"content", "pluginData"};
  d.detail_fields = {"content", "pluginData"};
  d.patch_fields["title"] = {"title", "string", "节点名称", "节点标题", 10, 240};
  d.patch_fields["content"] = {"metadata.content", "string", "内容", "节点内容", 20, 16000};
  for (size_t i = 0; i < node.fields.size(); ++i) {
    const auto& f = node.fields[i];
    const std::string name = Trim(f.name);
    // These two names are taken by the entries above, and a manifest field of the same name would
    // overwrite them. The comparison is exact, so "Title" passes as a field of its own.
    if (name.empty() || name == "title" || name == "content") continue;
    std::string label = Trim(f.label);
    if (label.empty()) label = name;
    // A field named "size" is patched at metadata.pluginData.size. The number starts at 30 and
    // follows the place in the manifest, so skipped fields leave gaps: title, a, b give a 31 and b
    // 32. If a name occurs twice, the later field wins.
    d.patch_fields[name] = {"metadata.pluginData." + name, PatchKind(f.type),        label,
                            Trim(f.description),           30 + static_cast<int>(i), 0};
  }
  return d;
}

}  // namespace

std::string EnabledPackagesToJson(const std::vector<EnabledPackageView>& packages) {
  JsonWriter w;
  w.BeginArray();
  for (const auto& p : packages) {
    w.BeginObject()
        .Text("id", p.id)
        .Text("name", p.name)
        .Text("version", p.version)
        .Text("packageDir", p.package_dir);
    // The key is left out, not written as an empty list, when there are no skill folders.
    if (!p.skill_dirs.empty()) w.Texts("skillDirs", p.skill_dirs);
    w.TextUnlessEmpty("client", p.client);
    w.EndObject();
  }
  w.EndArray();
  return w.Done();
}

std::vector<EnabledPackageView> PluginRuntime::EnabledPackages() const {
  // The shared pointer keeps this map alive through the loop, even if another one is published
  // meanwhile.
  std::shared_ptr<const PluginMap> plugins = CapturePublished().plugins;
  std::vector<EnabledPackageView> out;
  if (!plugins) return out;
  for (const auto& [id, r] : *plugins) {
    if (r.status != "enabled" || TrimSpace(r.package_dir).empty()) continue;
    EnabledPackageView v;
    v.id = r.metadata.id;
    v.name = r.metadata.name;
    v.version = r.metadata.version;
    v.package_dir = r.package_dir;
    v.skill_dirs = r.skill_dirs;
    // A manifest that cannot be parsed only costs the entry its client; the package is still
    // listed.
    if (auto m = protocol::UnmarshalManifest(r.raw)) v.client = m->client;
    out.push_back(std::move(v));
  }
  // The map is ordered by its key, while the list is ordered by the id in the metadata.
  std::sort(out.begin(), out.end(),
            [](const EnabledPackageView& a, const EnabledPackageView& b) { return a.id < b.id; });
  return out;
}

// Storing the hook and reading the map happen under one lock, so the first dispatch uses the map
// that was current when the hook was set. The hook is called after the lock is released, so a slow
// hook does not hold up other users of the mutex. An empty hook clears the stored one and
// dispatches nothing.
void PluginRuntime::SetSkillSyncHook(SkillSyncHook hook) {
  std::shared_ptr<const PluginMap> current;
  {
    std::unique_lock lock(mu_);
    // Copied and not moved, because the same hook is called below.
    skill_sync_hook_ = hook;
    current = plugins_;
  }
  if (hook) DispatchPluginSkillSync(hook, nullptr, current.get());
}

// Visits the ids of both maps once each, in ascending order. With a and b before and b and c now,
// a is reported as gone, and b and c with their current state. Either map may be null; a null
// previous map reports the current plug-ins alone.
void DispatchPluginSkillSync(const SkillSyncHook& hook, const PluginMap* previous,
                             const PluginMap* current) {
  if (!hook) return;
  std::set<std::string> ids;
  if (previous) {
    for (const auto& [id, r] : *previous) ids.insert(id);
  }
  if (current) {
    for (const auto& [id, r] : *current) ids.insert(id);
  }
  for (const auto& id : ids) {
    if (current) {
      if (auto it = current->find(id); it != current->end()) {
        const Record& r = it->second;
        if (!QualifiesForSkillSync(r)) continue;
        // A plug-in that is not enabled still passes its folders, but with false as the last
        // argument.
        hook(id, r.metadata.name, r.metadata.version, r.skill_dirs,
             r.status == "enabled" && !r.skill_dirs.empty());
        continue;
      }
    }
    // An id that is not in the current map can only have come from the previous one, so that
    // pointer is not null here and the search finds its entry.
    const Record& r = previous->find(id)->second;
    if (QualifiesForSkillSync(r)) hook(id, r.metadata.name, r.metadata.version, {}, false);
  }
}

std::vector<std::pair<std::string, std::vector<capability::Descriptor>>> PluginNodeDescriptors(
    const PluginMap& plugins) {
  std::vector<std::pair<std::string, std::vector<capability::Descriptor>>> out;
  for (const auto& [id, r] : plugins) {  // std::map: ascending byte order
    if (r.status != "enabled") continue;
    auto manifest = protocol::UnmarshalManifest(r.raw);
    // A plug-in whose manifest fails to parse or names no nodes gets no entry at all, not an empty
    // one.
    if (!manifest || manifest->contributes.zadavu_nodes.empty()) continue;
    std::vector<capability::Descriptor> list;
    for (const auto& node : manifest->contributes.zadavu_nodes) {
      list.push_back(NodeDescriptor(*manifest, node));
    }
    out.emplace_back(id, std::move(list));
  }
  return out;
}

// The list is built anew from the whole map on each call, so a plug-in that is no longer enabled
// is simply absent from it.
void SyncPluginZadavuCapabilities(const PluginMap& plugins) {
  // A refused list only means that plug-in adds no node types.
  (void)capability::BuiltinRegistry().ReplacePluginDescriptors(PluginNodeDescriptors(plugins));
}

}  // namespace zolvex::plugins
