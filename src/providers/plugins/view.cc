/*
 * Turns plug-in records into plain views and writes those views as JSON. ViewFromRecord decodes a
 * record's manifest text, ManagementFromView classifies the finished view, and ViewToJson prints
 * both. The classification parses the contributions and configuration texts held in the view, so a
 * view whose texts SanitizedPluginView has blanked counts as one without providers or fields. The
 * two static tables are filled on first use and only read afterwards.
 */
#include "providers/plugins/view.h"

#include "base/kernel/json.h"
#include "base/kernel/json_writer.h"
#include "base/kernel/text.h"
#include "providers/plugins/record_text.h"
#include "providers/protocol/manifest.h"

namespace zolvex::plugins {
namespace {

// Allocated once and never deleted, so lookups stay valid while other static objects are destroyed
// at exit. PolicyTableIDs repeats the keys by hand; a new entry belongs in both.
const std::map<std::string, ManagementView, std::less<>>& PolicyTable() {
  static const auto* table = new std::map<std::string, ManagementView, std::less<>>{
      {"portrait-clearance", {"official", "application", "user", "none", false}},
      {"editor-shell", {"official", "application", "user", "none", false}},
  };
  return *table;
}

// A missing or null member becomes "{}", which JsonWriter::Raw can take as it is. A value of
// another kind is written unchanged, so the result is not always an object.
std::string MemberJson(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return "{}";
  return WriteJson(it->value());
}

// Entries that are not strings are skipped without an error: ["a",1,"b"] gives "a" and "b". A
// missing member or one that is not an array gives an empty list.
std::vector<std::string> TextsOf(const json::object& o, std::string_view key) {
  std::vector<std::string> out;
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_array()) return out;
  for (const json::value& v : it->value().get_array()) {
    if (v.is_string()) out.emplace_back(v.get_string());
  }
  return out;
}

// Whether the manifest view lists a provider, and whether its configuration
// has a field.
bool HasProviders(const ManifestView& m) {
  // The contributions are held as text and parsed again here; text that does not parse counts as
  // having no providers.
  auto v = ParseJson(m.contributes);
  if (!v || !v->is_object()) return false;
  auto it = v->get_object().find("providers");
  return it != v->get_object().end() && it->value().is_array() && !it->value().get_array().empty();
}

bool HasConfigurationFields(const ManifestView& m) {
  auto v = ParseJson(m.configuration);
  if (!v || !v->is_object()) return false;
  auto it = v->get_object().find("fields");
  return it != v->get_object().end() && it->value().is_array() && !it->value().get_array().empty();
}

}  // namespace

ManifestView ManifestViewOf(std::string_view manifest, std::string_view source,
                            const protocol::Metadata& metadata) {
  ManifestView view;
  protocol::Manifest decoded;
  // A manifest that cannot be decoded leaves decoded at its defaults and the view is still built,
  // since id, name and version come from metadata and not from the text.
  if (auto m = protocol::UnmarshalManifest(manifest)) decoded = std::move(*m);
  view.api_version = decoded.api_version.empty() ? protocol::kManifestV1 : decoded.api_version;
  view.id = metadata.id;
  view.name = metadata.name;
  view.version = metadata.version;
  view.description = metadata.description;
  view.documentation = metadata.documentation;
  view.author = metadata.vendor;
  view.client = decoded.client;
  view.surfaces = decoded.surfaces;
  view.permissions = decoded.permissions;
  view.trusted = IsShippedSource(source);
  // The three members are cut from the decoded manifest written back as JSON, not from the raw
  // text. doc must outlive o, which refers into it.
  json::value doc = protocol::ManifestToJson(decoded);
  const json::object& o = doc.get_object();
  view.runtime = MemberJson(o, "runtime");
  view.configuration = MemberJson(o, "configuration");
  view.contributes = MemberJson(o, "contributes");
  return view;
}

View ViewFromRecord(const Record& record) {
  View view;
  view.manifest = ManifestViewOf(record.raw, record.source, record.metadata);
  // ManifestViewOf is not given the package digest, so the revision is set here. management stays
  // empty, because ManagementFromView needs the rest of the view filled in first.
  view.manifest.revision = record.package_sha256;
  view.source = record.source;
  view.file_name = record.file_name;
  view.package_dir = record.package_dir;
  view.package_spec = record.package_spec;
  view.skill_dirs = record.skill_dirs;
  view.sha256 = record.sha256;
  view.archive_sha256 = record.archive_sha256;
  view.partner_preset_id = record.partner_preset_id;
  view.installed_at = record.installed_at;
  view.updated_at = record.updated_at;
  view.status = record.status;
  view.error = record.error;
  view.retention = record.retention;
  return view;
}

// The three raw texts are spliced in unchecked. One broken text spoils the whole document, which
// ClonePluginView notices when it reads the result back.
std::string ManifestViewToJson(const ManifestView& m) {
  JsonWriter w;
  w.BeginObject()
      .Text("apiVersion", m.api_version)
      .Text("id", m.id)
      .Text("name", m.name)
      .Text("version", m.version)
      .TextUnlessEmpty("client", m.client);
  if (!m.surfaces.empty()) w.Texts("surfaces", m.surfaces);
  w.TextUnlessEmpty("description", m.description)
      .TextUnlessEmpty("documentation", m.documentation)
      .TextUnlessEmpty("author", m.author)
      .Texts("permissions", m.permissions)
      .Bool("trusted", m.trusted)
      .Raw("runtime", m.runtime)
      .Raw("configuration", m.configuration)
      .Raw("contributes", m.contributes)
      .TextUnlessEmpty("revision", m.revision)
      .EndObject();
  return w.Done();
}

Result<ManifestView> ManifestViewFromJson(std::string_view text) {
  ZX_ASSIGN_OR_RETURN(json::object o, ParseJsonObject(text));
  ManifestView m;
  m.api_version = TextOf(o, "apiVersion");
  m.id = TextOf(o, "id");
  m.name = TextOf(o, "name");
  m.version = TextOf(o, "version");
  m.client = TextOf(o, "client");
  m.surfaces = TextsOf(o, "surfaces");
  m.description = TextOf(o, "description");
  m.documentation = TextOf(o, "documentation");
  m.author = TextOf(o, "author");
  m.permissions = TextsOf(o, "permissions");
  // Only a literal true counts; a missing member or another kind, such as the text "true", reads
  // as false.
  auto trusted = o.find("trusted");
  m.trusted = trusted != o.end() && trusted->value().is_bool() && trusted->value().get_bool();
  m.runtime = MemberJson(o, "runtime");
  m.configuration = MemberJson(o, "configuration");
  m.contributes = MemberJson(o, "contributes");
  m.revision = TextOf(o, "revision");
  return m;
}

View SanitizedPluginView(const View& view) {
  View out = view;
  out.manifest.runtime = "{}";
  out.manifest.configuration = "{}";
  out.manifest.contributes = "{}";
  if (Trim(out.error).empty()) out.error = "插件清单无法展示";
  return out;
}

View ClonePluginView(const View& view) {
  // Only the manifest goes through JSON; the other members are copied directly. Reading it back
  // shows that its texts can be parsed before the view is handed on.
  auto copied = ManifestViewFromJson(ManifestViewToJson(view.manifest));
  if (!copied) return SanitizedPluginView(view);
  View out = view;
  out.manifest = std::move(*copied);
  return out;
}

const std::vector<std::string>& PolicyTableIDs() {
  // Kept apart from the map, which would yield its keys sorted, with editor-shell first.
  static const auto* ids = new std::vector<std::string>{"portrait-clearance", "editor-shell"};
  return *ids;
}

bool InPolicyTable(std::string_view plugin_id) { return PolicyTable().contains(Trim(plugin_id)); }

ManagementView Management(std::string_view plugin_id, std::string_view source) {
  std::string s = Trim(source);
  // The source is tested before the id, so an uploaded plug-in with the id editor-shell is still
  // "uploaded". Other sources, even an empty one, go on to the policy table and then to the
  // official default.
  if (s == "uploaded") return {"uploaded", "protocol", "system", "system", false};
  if (s == "package") return {"package", "application", "system", "system", false};
  const auto& table = PolicyTable();
  if (auto it = table.find(Trim(plugin_id)); it != table.end()) {
    ManagementView m = it->second;
    m.built_in_interface = false;
    return m;
  }
  return {"official", "protocol", "system", "system", false};
}

ManagementView ManagementFromView(const View& view) {
  const bool providers = HasProviders(view.manifest);
  const bool client_settings =
      !Trim(view.manifest.client).empty() && HasConfigurationFields(view.manifest);
  const bool package_dir = !Trim(view.package_dir).empty();
  if (Trim(view.source) == "package") {
    return {"package", providers ? "protocol" : "application", "system",
            client_settings ? "user" : "system", false};
  }
  // The order of these checks matters. Past the "package" source, Management and its policy table
  // are reached only by views without a package directory, or with providers but no client
  // settings.
  if (package_dir && client_settings) {
    return {"official", providers ? "protocol" : "application", providers ? "system" : "user",
            "user", false};
  }
  if (package_dir && !providers) return {"official", "application", "system", "system", false};
  ManagementView m = Management(view.manifest.id, view.source);
  // The flag needs a protocol plug-in without a package directory. The policy table's entries are
  // of kind "application", so they never get it.
  m.built_in_interface = m.origin == "official" && m.kind == "protocol" && !package_dir;
  return m;
}

std::string ManagementToJson(const ManagementView& m) {
  JsonWriter w;
  w.BeginObject()
      .Text("origin", m.origin)
      .Text("kind", m.kind)
      .Text("activationScope", m.activation_scope)
      .Text("configurationScope", m.configuration_scope);
  if (m.built_in_interface) w.Bool("builtInInterface", true);
  w.EndObject();
  return w.Done();
}

std::string ViewToJson(const View& v) {
  JsonWriter w;
  // The manifest's texts must be valid JSON by now, which holds for a view from ClonePluginView.
  // management is written as stored and is not derived here.
  w.BeginObject()
      .Raw("manifest", ManifestViewToJson(v.manifest))
      .Text("source", v.source)
      .Text("fileName", v.file_name)
      .Text("package", v.package)
      .TextUnlessEmpty("packageDir", v.package_dir)
      .TextUnlessEmpty("packageSpec", v.package_spec);
  if (!v.skill_dirs.empty()) w.Texts("skillDirs", v.skill_dirs);
  w.Text("sha256", v.sha256)
      .TextUnlessEmpty("archiveSha256", v.archive_sha256)
      .TextUnlessEmpty("partnerPresetId", v.partner_preset_id)
      .Text("installedAt", FormatRecordTime(v.installed_at))
      .Text("updatedAt", FormatRecordTime(v.updated_at))
      .Text("status", v.status)
      .TextUnlessEmpty("error", v.error)
      .Raw("management", ManagementToJson(v.management));
  if (v.retention) w.Raw("retention", RetentionToJson(*v.retention));
  w.EndObject();
  return w.Done();
}

}  // namespace zolvex::plugins
