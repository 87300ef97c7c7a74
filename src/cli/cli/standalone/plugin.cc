// `plugin validate` and `plugin try`: a provider plug-in loaded offline
// exactly as the workspace loads it, its interfaces listed, and the create
// request of one interface built and printed. Nothing is sent, no
// credential is read and nothing is written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>

#include "base/kernel/files.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "cli/cli/internal.h"
#include "cli/cli/standalone/standalone.h"
#include "providers/protocol/manifest.h"
#include "providers/protocol/manifest_loader.h"
#include "providers/protocol/plugin_package.h"
#include "providers/protocol/request_url.h"
#include "providers/protocol/value.h"

namespace zolvex::cli {
namespace {

namespace json = boost::json;

constexpr char kPluginUsage[] =
    "用法：\n"
    "  zolvex plugin validate <插件目录|manifest.json|.zolvex-plugin>\n"
    "  zolvex plugin try <插件目录|manifest.json|.zolvex-plugin> --interface <接口 ID> [--model m] "
    "[--prompt p] [--base-url u] [--options '{\"key\":1}']";

// Goes into each `plugin try` report, so that the printed request is not mistaken for one that was
// sent.
constexpr char kTryNote[] = "只构造请求，没有发出，也没有用到密钥。";

// Both members come from the same manifest text and are matched by position: `adapters[i]` is
// described by `manifest.contributes.providers[i]`. The two lists are built by separate calls, so
// users check the index against `providers` before reading it.
struct DevPlugin {
  protocol::Manifest manifest;
  std::vector<protocol::AdapterPtr> adapters;
};

// Gives loading failures one code and reason while keeping the cause's text for the plug-in's
// author.
Error PluginInvalid(const Error& cause) {
  return Refuse(8, "plugin_invalid", "插件校验失败：" + cause.Text());
}

// The file's bytes, refused past the package size before the rest is read.
Result<std::string> ReadPluginFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Errno("open " + path));
  auto bytes = ReadCapped(fd, protocol::kPluginPackageMaxBytes);
  ::close(fd);
  // Only the size error is reworded, to state the limit in bytes; other read errors pass through
  // with their own text.
  if (!bytes && bytes.error().Is(kErrFileTooLarge)) {
    return Fail("plugin package must be between 1 and " +
                std::to_string(protocol::kPluginPackageMaxBytes) + " bytes");
  }
  return bytes;
}

// Reduces the accepted path shapes to one raw manifest text, then parses that text. A path that
// cannot be found is refused with 3; whatever fails after that is refused with 8, so a caller can
// tell a mistyped path from a bad plug-in.
Result<DevPlugin> LoadPluginForDev(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return Fail(Refuse(3, "plugin_path_unavailable", "找不到这个路径：" + path));
  }
  std::string raw;
  if (S_ISDIR(st.st_mode)) {
    std::filesystem::path dir(path);
    struct stat pkg {};
    // The presence of package.json decides how a folder is read: with it the folder is parsed as a
    // whole package, without it only manifest.json is read.
    if (::stat((dir / "package.json").c_str(), &pkg) == 0) {
      auto parsed = protocol::ParsePluginPackageDir(path);
      if (!parsed) return Fail(PluginInvalid(parsed.error()));
      raw = std::move(parsed->manifest_raw);
    } else {
      auto bytes = ReadPluginFile((dir / "manifest.json").string());
      if (!bytes) return Fail(PluginInvalid(bytes.error()));
      raw = std::move(*bytes);
    }
  } else {
    auto bytes = ReadPluginFile(path);
    if (!bytes) return Fail(PluginInvalid(bytes.error()));
    // The suffix is compared in lower case, so `Demo.ZOLVEX-PLUGIN` counts as a package too. A
    // file with another name is taken to be the manifest text itself.
    if (ToLowerAscii(path).ends_with(".zolvex-plugin")) {
      auto parsed = protocol::ParsePluginPackage(*bytes);
      if (!parsed) return Fail(PluginInvalid(parsed.error()));
      raw = std::move(parsed->manifest_raw);
    } else {
      raw = std::move(*bytes);
    }
  }
  // The text is parsed twice: here for the declared labels, aliases, presets and auth, and below
  // for the adapters. This parse comes first so that malformed JSON gets its own message.
  auto manifest = protocol::UnmarshalManifest(raw);
  if (!manifest) {
    return Fail(
        Refuse(8, "plugin_invalid", "manifest 不是合法的 JSON：" + manifest.error().Text()));
  }
  auto adapters = protocol::LoadInstalledProviders(raw);
  if (!adapters) return Fail(PluginInvalid(adapters.error()));
  return DevPlugin{std::move(*manifest), std::move(*adapters)};
}

// The program-wide "--json" switch may stand anywhere; the output is JSON
// anyway.
std::vector<std::string> WithoutJsonSwitch(std::vector<std::string> args) {
  // Both spellings go, wherever they stand, so that the caller's count sees only real arguments:
  // `--json dir` becomes `dir`. The vector is taken by value, which leaves the caller's list as it
  // was.
  std::erase_if(args, [](const std::string& a) { return a == "--json" || a == "-json"; });
  return args;
}

json::array TextArray(const std::vector<std::string>& items) {
  json::array a;
  for (const auto& s : items) a.emplace_back(s);
  return a;
}

// Takes exactly one path once the switch is removed. A plug-in that does not load leaves through
// an error, so a printed report has `ok` set to true.
Status RunPluginValidate(const std::vector<std::string>& args, const Io& io) {
  std::vector<std::string> rest = WithoutJsonSwitch(args);
  if (rest.size() != 1) return Fail(Refuse(2, "plugin_path_required", kPluginUsage));
  ZX_ASSIGN_OR_RETURN(DevPlugin plugin, LoadPluginForDev(rest[0]));
  const auto& providers = plugin.manifest.contributes.providers;
  json::array items;
  for (size_t i = 0; i < plugin.adapters.size(); ++i) {
    protocol::Metadata md = plugin.adapters[i]->Metadata();
    std::string label = md.name;
    std::vector<std::string> aliases;
    size_t presets = 0;
    // An adapter without a provider entry at its position is still listed, under its metadata name
    // and with no aliases or presets.
    if (i < providers.size()) {
      label = providers[i].label;
      aliases = providers[i].legacy_aliases;
      presets = providers[i].presets.size();
    }
    json::object item;
    item["id"] = md.id;
    item["label"] = label;
    item["capabilities"] = TextArray(md.categories);
    // An interface without the operation summarises it as a lone blank.
    if (!Trim(md.create).empty()) item["create"] = md.create;
    if (!Trim(md.poll).empty()) item["poll"] = md.poll;
    if (!aliases.empty()) item["legacyAliases"] = TextArray(aliases);
    // A zero count is left out, like the blank operations and the empty alias list, so readers of
    // the report must treat these keys as optional.
    if (presets != 0) item["presets"] = presets;
    items.emplace_back(std::move(item));
  }
  json::object report;
  report["ok"] = true;
  report["id"] = plugin.manifest.metadata.id;
  report["version"] = plugin.manifest.metadata.version;
  report["interfaces"] = std::move(items);
  return EmitJson(io, WriteJson(report));
}

// The auth of the built request wins; the manifest's declaration is used only when the built type
// is blank, and `declared` may be null. With a blank built type and a declared type `bearer` on
// field `apiKey`, the text starts with `bearer` and names `apiKey`. Only the field's name is
// shown, not a value.
std::string DescribeDevAuth(const protocol::ManifestAuth& built,
                            const protocol::ManifestAuth* declared) {
  const protocol::ManifestAuth* auth = &built;
  if (Trim(auth->type).empty() && declared != nullptr) auth = declared;
  if (Trim(auth->type).empty()) return "未声明";
  return auth->type + "（读取配置字段 " + auth->field + "）";
}

Status RunPluginTry(const std::vector<std::string>& args, const Io& io) {
  // The path has to come first, because flag parsing starts at the second word; `plugin try
  // --interface x dir` is refused here with the usage text.
  if (args.empty() || args[0].starts_with("-")) {
    return Fail(Refuse(2, "plugin_path_required", kPluginUsage));
  }
  const std::string& path = args[0];
  FlagSet fs("plugin try", io);
  auto* interface = fs.Text("interface", "", "接口 ID（manifest 里 providers[].id）");
  auto* model = fs.Text("model", "test-model", "模型 ID");
  auto* prompt = fs.Text("prompt", "一句话的测试内容", "提示词");
  auto* base_url = fs.Text("base-url", "", "服务地址，留空用接口的默认地址");
  auto* options = fs.Text("options", "", "放进这个接口命名空间的 providerOptions，JSON 对象");
  fs.Bool("json", true, "输出 JSON");
  Status parsed = fs.Parse(std::vector<std::string>(args.begin() + 1, args.end()));
  if (!parsed) return FlagError(parsed);
  if (!fs.Rest().empty()) return Fail(Refuse(2, "unexpected_argument", kPluginUsage));

  ZX_ASSIGN_OR_RETURN(DevPlugin plugin, LoadPluginForDev(path));
  std::string wanted = Trim(*interface);
  std::optional<size_t> chosen;
  // Without `--interface` a sole adapter is taken. With two adapters the blank name is searched
  // for like any other, so it normally ends in the refusal that asks for the flag.
  if (wanted.empty() && plugin.adapters.size() == 1) {
    chosen = 0;
  } else {
    for (size_t i = 0; i < plugin.adapters.size() && !chosen; ++i) {
      if (plugin.adapters[i]->Metadata().id == wanted) chosen = i;
    }
  }
  if (!chosen) {
    return Fail(Refuse(8, "plugin_interface_not_found",
                       "这个插件里没有该接口；有多个接口时用 --interface 指定"));
  }
  const protocol::AdapterPtr& adapter = plugin.adapters[*chosen];
  const auto& providers = plugin.manifest.contributes.providers;
  // Null when the manifest has no entry at this position. Otherwise it points into `plugin`, which
  // must stay alive and unmoved until the report is built.
  const protocol::ManifestProvider* contribution =
      *chosen < providers.size() ? &providers[*chosen] : nullptr;
  // An interface that names a module is implemented in the plug-in's JavaScript, which is not run
  // here, so it is refused before a request is built.
  if (contribution != nullptr && !Trim(contribution->module).empty()) {
    return Fail(Refuse(8, "plugin_module_interface",
                       "这个接口由插件 JS 实现，不能离线试跑；请装进 Zolvex 后用「生成测试」"));
  }

  protocol::Metadata md = adapter->Metadata();
  protocol::RequestContext request;
  request.base_url = *base_url;
  // The first listed category stands for the interface; one that lists none is tried as `text`.
  request.request.capability = md.categories.empty() ? "text" : md.categories.front();
  request.request.model = *model;
  request.request.prompt = *prompt;
  if (!Trim(*options).empty()) {
    auto value = ParseJson(*options);
    // Broken JSON and valid JSON of another kind, such as `[1]`, get the same refusal; a blank
    // value skips the options altogether.
    if (!value || !value->is_object()) {
      return Fail(Refuse(8, "plugin_options_invalid", "--options 需要一个 JSON 对象"));
    }
    // The options are filed under the chosen interface's id, so the user types only the inner
    // object, without that outer key.
    request.request.provider_options[md.id] = value->get_object();
  }
  auto spec = adapter->BuildCreate(Context::Background(), request);
  if (!spec) {
    return Fail(Refuse(8, "plugin_request_invalid", "构造请求失败：" + spec.error().Text()));
  }

  std::string base = Trim(*base_url);
  // The base address given on the command line wins over the manifest's. When neither is set, or
  // joining fails, the report shows the bare path rather than ending in an error.
  if (base.empty() && contribution != nullptr) base = Trim(contribution->base_url);
  std::string url = spec->path;
  if (!base.empty()) {
    if (auto joined = protocol::ProtocolRequestURL(base, *spec)) url = *joined;
  }

  json::object headers;
  for (const auto& [name, value] : spec->headers) headers[name] = value;
  json::object query;
  // A query name can hold several values, so each one is printed as an array, even for a single
  // value.
  for (const auto& [name, values] : spec->query) query[name] = TextArray(values);
  json::object report;
  report["interface"] = md.id;
  report["method"] = spec->method;
  report["url"] = url;
  report["contentType"] = spec->content_type;
  report["headers"] = std::move(headers);
  report["query"] = std::move(query);
  // A request without a body prints null, which keeps the key in the report.
  report["body"] =
      spec->body.IsNothing() ? json::value(nullptr) : protocol::ValueToJson(spec->body);
  report["auth"] = DescribeDevAuth(spec->auth, contribution ? &contribution->auth : nullptr);
  report["note"] = kTryNote;
  return EmitJson(io, WriteJson(report));
}

}  // namespace

Status RunPlugin(const std::vector<std::string>& args, const Io& io) {
  std::vector<std::string> rest;
  // The guard keeps `begin() + 1` from running past the end of an empty list, which then falls
  // through to the usage refusal.
  if (!args.empty()) rest.assign(args.begin() + 1, args.end());
  if (!args.empty() && args[0] == "validate") return RunPluginValidate(rest, io);
  if (!args.empty() && args[0] == "try") return RunPluginTry(rest, io);
  return Fail(Refuse(2, "invalid_plugin_command", kPluginUsage));
}

}  // namespace zolvex::cli
