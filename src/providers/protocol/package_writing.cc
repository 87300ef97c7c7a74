/*
 * Reads a package folder's package.json and compares the member names of its zolvex object, and of
 * three places below it, with tables of allowed and misplaced names. Findings are gathered as
 * lines, so an author sees them together in one failure instead of one per attempt. Member names
 * are judged here, not whether their values are valid. A file that cannot be read or decoded fails
 * before any name is looked at.
 */
#include <algorithm>
#include <filesystem>
#include <map>

#include "base/kernel/files.h"
#include "base/kernel/text.h"
#include "providers/protocol/plugin_package.h"

namespace zolvex::protocol {
namespace {

// Member name to hint: an empty hint is an allowed member, any other a
// member written in the wrong place. Names not listed are unknown.
using HintTable = std::map<std::string, std::string, std::less<>>;

// A member that zolvex may newly hold must be added here with an empty hint, or the check reports
// it as unknown. The table is built on the first call and shared afterwards.
const HintTable& ManifestObjectHints() {
  static const HintTable t = {
      {"name", ""},
      {"client", ""},
      {"surfaces", ""},
      {"permissions", ""},
      {"configuration", ""},
      {"contributes", ""},
      {"id", "插件 ID 取自 package.json 的 name，删掉这一项"},
      {"version", "版本取自 package.json 的 version，删掉这一项"},
      {"description", "说明写在 package.json 的 description"},
      {"author", "作者写在 package.json 的 author"},
      {"displayName", "显示名写在 zolvex.name"},
      {"apiVersion", "不用写，npm 插件总按最新的清单规则读取"},
      {"schemaVersion", "不用写，删掉这一项"},
      {"trusted", "不用写，只有 Zolvex 自带的插件算内置"},
      {"renderer", "写在 zolvex.contributes.zadavuNodes[].renderer"},
      {"zadavuNodes", "写在 zolvex.contributes.zadavuNodes"},
      {"providers", "写在 zolvex.contributes.providers"},
      {"workflows", "写在 zolvex.contributes.workflows"},
  };
  return t;
}

// These names are looked up under "zolvex.contributes", so skills placed there gives "-
// zolvex.contributes.skills：" followed by the hint naming pi.skills.
const HintTable& ContributionHints() {
  static const HintTable t = {
      {"providers", ""},
      {"workflows", ""},
      {"zadavuNodes", ""},
      {"skills", "技能写在 package.json 的 pi.skills"},
      {"extensions", "助手扩展写在 package.json 的 pi.extensions"},
      {"slots", "界面挂点在 client 代码里用 host.contribute 注册"},
      {"editorSlots", "界面挂点在 client 代码里用 host.contribute 注册"},
  };
  return t;
}

// Applied to each element of zadavuNodes. A node with both defaultWidth and defaultHeight gets two
// lines with the same advice, as names are judged one by one.
const HintTable& CanvasNodeHints() {
  static const HintTable t = {
      {"id", ""},
      {"label", ""},
      {"defaultTitle", ""},
      {"defaultSize", ""},
      {"schema", ""},
      {"renderer", ""},
      {"fields", ""},
      {"description", ""},
      {"acceptsInputKind", ""},
      {"maxInputCount", ""},
      {"showOutputConnection", ""},
      {"type", "节点类型就是 id，删掉 type"},
      {"title", "用 label（添加菜单里的名字）和 defaultTitle（新节点的标题）"},
      {"defaultWidth", "用 defaultSize: { width, height }"},
      {"defaultHeight", "用 defaultSize: { width, height }"},
  };
  return t;
}

// Applied to each element of configuration.fields; the last three entries are wrong spellings that
// point to name, default and values.
const HintTable& ConfigurationFieldHints() {
  static const HintTable t = {
      {"name", ""},
      {"type", ""},
      {"label", ""},
      {"required", ""},
      {"secret", ""},
      {"default", ""},
      {"description", ""},
      {"values", ""},
      {"key", "字段名用 name"},
      {"defaultValue", "默认值用 default"},
      {"options", "下拉选项用 values（字符串数组）"},
  };
  return t;
}

// Looks at one level only; the caller passes nested objects separately with their own prefix and
// table. Names are compared with case, so "Name" is unknown although "name" is allowed.
void UnknownKeys(const std::string& prefix, const json::object& object, const HintTable& table,
                 std::vector<std::string>& lines) {
  std::vector<std::string> names;
  names.reserve(object.size());
  for (const auto& kv : object) names.emplace_back(kv.key());
  // Sorting makes the report independent of the order in which the file lists its members.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    auto it = table.find(name);
    if (it == table.end()) {
      lines.push_back("- " + prefix + "." + name + "：Zolvex 不认识这一项");
    } else if (!it->second.empty()) {
      lines.push_back("- " + prefix + "." + name + "：" + it->second);
    }
  }
}

// The objects of a list when every element is one; otherwise nothing.
std::vector<const json::object*> ObjectList(const json::value* v) {
  // The pointers lead into the parsed document, which must outlive them and stay unchanged.
  std::vector<const json::object*> out;
  if (v == nullptr || !v->is_array()) return out;
  for (const json::value& item : v->get_array()) {
    // One element of another type empties the whole result: [{}, 3] gives no objects, so no names
    // in that list are reported. When a list is returned, its indexes are therefore the positions
    // in the file.
    if (!item.is_object()) return {};
    out.push_back(&item.get_object());
  }
  return out;
}

}  // namespace

zolvex::Status CheckPackageManifestWriting(std::string_view dir) {
  auto text = ReadFile(std::filesystem::path(std::string(dir)) / "package.json");
  if (!text) return Fail(Error::Wrap("read package.json", text.error()));
  auto doc = ParseJson(*text);
  if (!doc) return Fail(Error::Wrap("decode package.json", doc.error()));
  // A document that is just null counts as having no manifest and passes, while any other value
  // that is not an object fails.
  if (doc->is_null()) return Ok();
  if (!doc->is_object()) return Fail("decode package.json: package.json must be an object");
  // Found the way the package reader finds it (a name differing only in
  // letter case counts), so no spelling slips a manifest past this check.
  const json::value* z = doc->get_object().if_contains("zolvex");
  // The exact spelling wins; the scan ignoring case runs only when it is absent and takes the
  // first match.
  if (z == nullptr) {
    for (const auto& kv : doc->get_object()) {
      if (ToLowerAscii(std::string_view(kv.key())) == "zolvex") {
        z = &kv.value();
        break;
      }
    }
  }
  // Without a zolvex object there is nothing to compare, so an ordinary npm package passes.
  if (z == nullptr || !z->is_object()) return Ok();
  const json::object& manifest = z->get_object();
  std::vector<std::string> lines;
  UnknownKeys("zolvex", manifest, ManifestObjectHints(), lines);
  // The nested places are found by exact name. "Configuration" is reported as unknown by the call
  // above and its fields are not looked into, and a value of another type is passed over.
  if (const json::value* c = manifest.if_contains("configuration"); c && c->is_object()) {
    std::vector<const json::object*> fields = ObjectList(c->get_object().if_contains("fields"));
    for (size_t i = 0; i < fields.size(); ++i) {
      UnknownKeys("zolvex.configuration.fields[" + std::to_string(i) + "]", *fields[i],
                  ConfigurationFieldHints(), lines);
    }
  }
  if (const json::value* c = manifest.if_contains("contributes"); c && c->is_object()) {
    UnknownKeys("zolvex.contributes", c->get_object(), ContributionHints(), lines);
    std::vector<const json::object*> nodes = ObjectList(c->get_object().if_contains("zadavuNodes"));
    for (size_t i = 0; i < nodes.size(); ++i) {
      UnknownKeys("zolvex.contributes.zadavuNodes[" + std::to_string(i) + "]", *nodes[i],
                  CanvasNodeHints(), lines);
    }
  }
  if (lines.empty()) return Ok();
  std::string message = "package.json 的 zolvex 写法需要修改：\n";
  // Line breaks go between the lines, so the message does not end with one.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) message += '\n';
    message += lines[i];
  }
  return Fail(message);
}

}  // namespace zolvex::protocol
