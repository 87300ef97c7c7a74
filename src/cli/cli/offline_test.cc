// The offline commands run as the built program: diagnostics analysis of
// bundles the diagnostics writer made (some altered by hand), and plug-in
// validation and trial over package folders, loose manifests and package
// archives. Neither may write a file or open a connection.
#include <sys/stat.h>

#include <boost/json.hpp>

#include "base/ziparchive/raw_zip_test_support.h"
#include "base/ziparchive/reader.h"
#include "cli/cli/cli_test_fixture.h"
#include "diagnostics/diagnostics/service.h"

namespace zolvex::cli {
namespace {

namespace fs = std::filesystem;
using ziparchive::RawMember;
using ziparchive::RawZip;

void WriteFile(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

// A bundle of the diagnostics writer: every collector complete, nothing
// found in it.
std::string WriterBundle() {
  diagnostics::Collection c;
  for (const char* name : {"tasks", "zadavuBindings", "clientEvents", "backendEvents",
                           "assistantTurns", "assistantRuntime", "resources"}) {
    diagnostics::SetCoverage(c, name, 0, 0, nullptr);
  }
  return diagnostics::BuildZip("Zolvex", "DIAG_00000002", c, "2025-03-02T00:00:00Z").value();
}

// Copies the archive member by member, leaving out name. A replacement goes in as the last member,
// so replacing "manifest.json" moves the manifest to the end; it is added even if the name was not
// there before. The other members keep their order and bytes.
std::string Without(const std::string& zip, const std::string& name,
                    std::optional<std::string> replacement = std::nullopt) {
  auto reader = ziparchive::Reader::OpenBytes(zip).value();
  std::vector<RawMember> members;
  for (size_t i = 0; i < reader->entries().size(); ++i) {
    if (reader->entries()[i].name == name) continue;
    members.emplace_back(reader->entries()[i].name, reader->ReadAll(i, 1 << 26).value());
  }
  if (replacement) members.emplace_back(name, *replacement);
  return RawZip(members);
}

class OfflineTest : public CliTest {
 protected:
  // Inputs land in a folder of their own below tmp_, and the path comes back as a string ready for
  // an argument list. A name may hold folders, as in "pkg/package.json".
  std::string Put(const std::string& name, std::string_view data) {
    fs::path p = tmp_ / "in" / name;
    WriteFile(p, data);
    return p.string();
  }
  // Every path under the test folder but the fixture's own output files.
  std::set<std::string> Tree() {
    // Paths are collected, not contents, so comparing two sets shows files that appeared or
    // vanished between them.
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(tmp_.path())) {
      std::string name = e.path().filename().string();
      if (name == "stdout" || name == "stderr" || name == "stdin") continue;
      out.insert(e.path().string());
    }
    return out;
  }
};

TEST_F(OfflineTest, DiagnosticsAnalyzeReadsWriterBundles) {
  auto complete = Run({"diagnostics", "analyze", "--file", Put("ok.zip", WriterBundle())});
  EXPECT_EQ(complete.code, 0) << complete.err;
  auto found = boost::json::parse(complete.out).as_array();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].at("reason").as_string(), "no_confirmed_failure");
  // The report is a single line of JSON here without --json, just as the run below prints with it.
  EXPECT_EQ(std::count(complete.out.begin(), complete.out.end(), '\n'), 1);

  // The manifest still lists the tasks as complete while their file is gone. The analysis notices
  // the gap, names it tasks:failed and turns from no_confirmed_failure to inconclusive. Missing
  // evidence is a finding, not a refusal, so the exit code stays 0.
  auto no_tasks =
      Run({"diagnostics", "analyze", "--file",
           Put("no-tasks.zip", Without(WriterBundle(), "backend/tasks.jsonl")), "--json"});
  EXPECT_EQ(no_tasks.code, 0) << no_tasks.err;
  EXPECT_EQ(no_tasks.out,
            "[{\"id\":\"finding-001\",\"status\":\"inconclusive\",\"stage\":\"collection\","
            "\"reason\":\"evidence_incomplete\",\"explanation\":\"部分记录未采集、已过期或被截断；"
            "没有记录不代表没有发生。\",\"evidenceRefs\":[\"manifest.json#/collectors\"],"
            "\"missingEvidence\":[\"tasks:failed\"]}]\n");
}

TEST_F(OfflineTest, DiagnosticsAnalyzeRefusals) {
  const std::string bad_bundle =
      "zolvex: diagnostics_bundle_invalid: 诊断包损坏或格式不受支持，需要 schema 3 诊断包\n";
  // The archive opens and the manifest is well-formed JSON, so the refusal has to come from what
  // the manifest says.
  const std::string schema2 = Put("schema2.zip", Without(WriterBundle(), "manifest.json",
                                                         R"({"schemaVersion":2,"collectors":{}})"));
  // The member holds 40 << 20 = 41943040 blanks but declares a length of 10. The case below
  // expects the damaged-bundle line, so neither the false length nor the real one may lead to a
  // report.
  std::string lying_data(40 << 20, ' ');
  const std::string lying =
      Put("lying.zip", RawZip({RawMember("manifest.json", R"({"schemaVersion":3,"collectors":{}})"),
                               RawMember("backend/tasks.jsonl", lying_data).Declared(10)}));
  // 16 * 1024 * 1024 = 16777216, so these two files sit on either side of the 16 MiB limit, which
  // is inclusive.
  const std::string just_fits = Put("exact.zip", std::string(16777216, 'z'));
  const std::string too_big = Put("big.zip", std::string(16777217, 'z'));
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string line;
  };
  // The exit codes part the causes: 2 for a wrong command line, 3 for a file that is not there, 8
  // for a file that is there but cannot be used.
  const std::vector<Case> cases = {
      {{"diagnostics"},
       2,
       "zolvex: invalid_diagnostics_command: 用法：zolvex diagnostics analyze --file "
       "<diagnostics.zip>\n"},
      {{"diagnostics", "inspect"},
       2,
       "zolvex: invalid_diagnostics_command: 用法：zolvex diagnostics analyze --file "
       "<diagnostics.zip>\n"},
      {{"diagnostics", "analyze"},
       2,
       "zolvex: diagnostics_file_required: 请通过 --file 指定诊断 ZIP 文件\n"},
      {{"diagnostics", "analyze", "--file", schema2, "extra"},
       2,
       "zolvex: diagnostics_file_required: 请通过 --file 指定诊断 ZIP 文件\n"},
      {{"diagnostics", "analyze", "--file", (tmp_ / "absent.zip").string()},
       3,
       "zolvex: diagnostics_file_unavailable: 无法读取诊断文件\n"},
      {{"diagnostics", "analyze", "--file", too_big},
       8,
       "zolvex: diagnostics_input_invalid: 诊断文件无法读取或超过 16 MiB\n"},
      // One byte less is read, and then found to be no archive.
      {{"diagnostics", "analyze", "--file", just_fits}, 8, bad_bundle},
      {{"diagnostics", "analyze", "--file", schema2}, 8, bad_bundle},
      {{"diagnostics", "analyze", "--file", lying}, 8, bad_bundle},
  };
  for (const auto& c : cases) {
    auto r = Run(c.args);
    EXPECT_EQ(r.code, c.code) << c.args.back();
    EXPECT_EQ(r.out, "") << c.args.back();
    EXPECT_TRUE(r.err.ends_with(c.line)) << r.err;
  }
  auto flag = Run({"diagnostics", "analyze", "--nope"});
  EXPECT_EQ(flag.code, 2);
  EXPECT_NE(flag.err.find("zolvex: bad_flags: "), std::string::npos) << flag.err;
}

// The plug-in fixtures: one bearer interface with a default address, and
// two interfaces, one of them a module.
constexpr char kSingle[] = R"({"apiVersion":"zolvex.plugin/v3","id":"acme","name":"Acme",
  "version":"1.2.0","contributes":{"providers":[{"id":"chat","label":"Acme chat",
   "capabilities":["text"],"scopes":["creation"],"baseUrl":"https://api.acme.test/",
   "auth":{"type":"bearer","field":"apiKey"},
   "create":{"method":"POST","path":"/chat/{{model}}",
     "body":{"model":"${request.model}","prompt":"${request.prompt}",
             "level":"${request.providerOptions.chat.level}"}},
   "response":{"taskIdPaths":["id"],"statusPaths":["status"]}}]}})";

// Holds what kSingle lacks: an old alias, a preset, a poll request, a lower-case method, the
// {{taskId}} placeholder and an interface built from a module. It declares no auth, and its one
// address is inside the preset.
constexpr char kTwo[] = R"({"apiVersion":"zolvex.plugin/v3","id":"duo","name":"Duo",
  "version":"2.0.0","contributes":{"providers":[
   {"id":"video","label":"Duo video","capabilities":["video"],"scopes":["creation"],
    "legacyAliases":["old-video"],
    "presets":[{"id":"fast","label":"Fast","baseUrl":"https://fast.duo.test"}],
    "create":{"method":"post","path":"/v1/videos"},
    "poll":{"method":"GET","path":"/v1/videos/{{taskId}}"},
    "response":{"taskIdPaths":["id"],"statusPaths":["status"]}},
   {"id":"mod","label":"Duo module","capabilities":["image"],"scopes":["creation"],
    "module":"./lib/gen.mjs"}]}})";

TEST_F(OfflineTest, PluginValidateListsTheInterfaces) {
  // The report tidies what the manifest says: "post" becomes POST and {{taskId}} becomes
  // {task_id}. Presets are given as a count, and the module interface has no create or poll to
  // show.
  auto two = Run({"plugin", "validate", Put("two/manifest.json", kTwo)});
  ASSERT_EQ(two.code, 0) << two.err;
  EXPECT_EQ(two.out,
            "{\"ok\":true,\"id\":\"duo\",\"version\":\"2.0.0\",\"interfaces\":["
            "{\"id\":\"video\",\"label\":\"Duo video\",\"capabilities\":[\"video\"],"
            "\"create\":\"POST /v1/videos\",\"poll\":\"GET /v1/videos/{task_id}\","
            "\"legacyAliases\":[\"old-video\"],\"presets\":1},"
            "{\"id\":\"mod\",\"label\":\"Duo module\",\"capabilities\":[\"image\"]}]}\n");

  // A folder with package.json is a package folder even beside a loose
  // manifest.json, which is then not read.
  Put("pkg/manifest.json", "not json");
  // In a package folder the manifest sits under the "zolvex" key of package.json, so kSingle is
  // embedded there whole.
  std::string pkg_json =
      R"({"name":"acme-plugin","version":"1.2.0","zolvex":)" + std::string(kSingle) + "}";
  Put("pkg/package.json", pkg_json);
  auto folder = Run({"plugin", "validate", (tmp_ / "in" / "pkg").string(), "--json"});
  ASSERT_EQ(folder.code, 0) << folder.err;
  auto report = boost::json::parse(folder.out).as_object();
  EXPECT_EQ(report.at("id").as_string(), "acme");
  const auto& item = report.at("interfaces").as_array().at(0).as_object();
  EXPECT_FALSE(item.contains("presets"));
  EXPECT_FALSE(item.contains("legacyAliases"));

  // A loose manifest in a folder without package.json.
  Put("loose/manifest.json", kSingle);
  EXPECT_EQ(Run({"plugin", "validate", (tmp_ / "in" / "loose").string()}).code, 0);

  // The package extension in any case is an archive; ".zip" is a manifest.
  std::string archive = RawZip({RawMember("manifest.json", kSingle)});
  auto upper = Run({"plugin", "validate", Put("acme.ZOLVEX-PLUGIN", archive)});
  EXPECT_EQ(upper.code, 0) << upper.err;
  // The bytes are those just accepted under the other name, so the choice between archive and
  // manifest rests on the extension, not on the contents.
  auto zip = Run({"plugin", "validate", Put("acme.zip", archive)});
  EXPECT_EQ(zip.code, 8);
  EXPECT_NE(zip.err.find("zolvex: plugin_invalid: manifest 不是合法的 JSON："), std::string::npos)
      << zip.err;
}

TEST_F(OfflineTest, PluginTryPrintsTheRequestItWouldSend) {
  std::string single = Put("single.json", kSingle);
  // With one interface in the plug-in, --interface can be left out; the refusal for kTwo in the
  // next test shows that it is needed when there are several.
  auto tried = Run({"plugin", "try", single, "--options", R"({"level":"high"})"});
  ASSERT_EQ(tried.code, 0) << tried.err;
  auto report = boost::json::parse(tried.out).as_object();
  EXPECT_EQ(report.at("interface").as_string(), "chat");
  EXPECT_EQ(report.at("method").as_string(), "POST");
  // The base address ends in a slash and the path begins with one, yet a single slash is left. /v1
  // goes between the two, and {{model}} takes the default name test-model because no --model was
  // given.
  EXPECT_EQ(report.at("url").as_string(), "https://api.acme.test/v1/chat/test-model");
  // level comes from --options through request.providerOptions.chat, where chat is the interface
  // id. The keys print in alphabetical order, not in the manifest's order of model, prompt, level.
  EXPECT_EQ(boost::json::serialize(report.at("body")),
            R"({"level":"high","model":"test-model","prompt":"一句话的测试内容"})");
  EXPECT_EQ(report.at("auth").as_string(), "bearer（读取配置字段 apiKey）");
  EXPECT_EQ(report.at("note").as_string(), "只构造请求，没有发出，也没有用到密钥。");

  // The interface id is trimmed; a given address wins; blank options are
  // ignored.
  auto chosen = Run({"plugin", "try", single, "--interface", " chat ", "--base-url",
                     "https://other.test/api", "--options", "  ", "--model", "m2"});
  ASSERT_EQ(chosen.code, 0) << chosen.err;
  // The path of a given address is kept: /api comes first, then /v1, then /chat/m2.
  EXPECT_EQ(boost::json::parse(chosen.out).at("url").as_string(),
            "https://other.test/api/v1/chat/m2");

  // Without any address the bare path is printed; no auth is "未声明".
  std::string video = Put("two.json", kTwo);
  auto bare = Run({"plugin", "try", video, "--interface", "video"});
  ASSERT_EQ(bare.code, 0) << bare.err;
  auto bare_report = boost::json::parse(bare.out).as_object();
  EXPECT_EQ(bare_report.at("url").as_string(), "/v1/videos");
  EXPECT_EQ(bare_report.at("auth").as_string(), "未声明");
}

TEST_F(OfflineTest, PluginRefusals) {
  const std::string usage =
      "用法：\n  zolvex plugin validate <插件目录|manifest.json|.zolvex-plugin>\n  zolvex plugin "
      "try <插件目录|manifest.json|.zolvex-plugin> --interface <接口 ID> [--model m] [--prompt p] "
      "[--base-url u] [--options '{\"key\":1}']\n";
  std::string single = Put("single.json", kSingle);
  std::string two = Put("two.json", kTwo);
  // The extension marks this as a package, which is what brings the package size limit into play.
  // 48 * 1024 * 1024 + 1 = 50331649.
  std::string huge = Put("huge.ZOLVEX-PLUGIN", "");
  // 48 MiB and one byte, most of it a hole: refused before it is read whole.
  ASSERT_EQ(::truncate(huge.c_str(), 50331649), 0);
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string line;
  };
  // The path has to come straight after the subcommand: in the case that starts with --interface
  // the path is present but last, and is reported as missing. Two paths for validate give the same
  // error, while a stray word after the options of try is an unexpected argument.
  const std::vector<Case> cases = {
      {{"plugin"}, 2, "zolvex: invalid_plugin_command: " + usage},
      {{"plugin", "check", single}, 2, "zolvex: invalid_plugin_command: " + usage},
      {{"plugin", "validate"}, 2, "zolvex: plugin_path_required: " + usage},
      {{"plugin", "validate", single, two}, 2, "zolvex: plugin_path_required: " + usage},
      {{"plugin", "try"}, 2, "zolvex: plugin_path_required: " + usage},
      {{"plugin", "try", "--interface", "chat", single},
       2,
       "zolvex: plugin_path_required: " + usage},
      {{"plugin", "try", single, "--model", "m", "extra"},
       2,
       "zolvex: unexpected_argument: " + usage},
      {{"plugin", "validate", (tmp_ / "none").string()},
       3,
       "zolvex: plugin_path_unavailable: 找不到这个路径：" + (tmp_ / "none").string() + "\n"},
      {{"plugin", "try", two},
       8,
       "zolvex: plugin_interface_not_found: 这个插件里没有该接口；有多个接口时用 --interface "
       "指定\n"},
      {{"plugin", "try", two, "--interface", "mod"},
       8,
       "zolvex: plugin_module_interface: 这个接口由插件 JS 实现，不能离线试跑；请装进 Zolvex "
       "后用「生成测试」\n"},
      {{"plugin", "try", single, "--options", "[1]"},
       8,
       "zolvex: plugin_options_invalid: --options 需要一个 JSON 对象\n"},
      {{"plugin", "validate", huge},
       8,
       "zolvex: plugin_invalid: 插件校验失败：plugin package must be between 1 and 50331648 "
       "bytes\n"},
      {{"plugin", "validate", Put("invalid.json", R"({"apiVersion":"zolvex.plugin/v3"})")},
       8,
       "zolvex: plugin_invalid: 插件校验失败："},
  };
  for (const auto& c : cases) {
    auto r = Run(c.args);
    EXPECT_EQ(r.code, c.code) << c.args.back();
    EXPECT_EQ(r.out, "") << c.args.back();
    // An expected line without a final newline is a fragment whose tail, the validator's own
    // reason, is not pinned down, so it is searched for anywhere in the text. The last case is of
    // this kind.
    if (c.line.ends_with("\n")) {
      EXPECT_TRUE(r.err.ends_with(c.line)) << r.err;
    } else {
      EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
    }
  }
}

TEST_F(OfflineTest, OfflineCommandsWriteNothingAndConnectNowhere) {
  // A descriptor names a listening workspace, and the address the
  // environment gives would be refused by every workspace command.
  PlantDescriptor(fake_.URL("/api/"), "");
  env_["ZOLVEX_BASE_URL"] = "http://u:p@127.0.0.1:9/api";
  // The inputs must be in place before Tree() is called, or they would count as files written by
  // the commands.
  std::string bundle = Put("ok.zip", WriterBundle());
  std::string single = Put("single.json", kSingle);
  auto before = Tree();
  EXPECT_EQ(Run({"diagnostics", "analyze", "--file", bundle}).code, 0);
  EXPECT_EQ(Run({"plugin", "validate", single}).code, 0);
  EXPECT_EQ(Run({"plugin", "try", single}).code, 0);
  // Here the fake workspace itself is the target address, so a request sent by mistake would be
  // recorded and fail the check on Requests() below.
  EXPECT_EQ(Run({"plugin", "try", single, "--base-url", fake_.URL("/")}).code, 0);
  EXPECT_EQ(Tree(), before);
  EXPECT_TRUE(fake_.Requests().empty());
  // The same environment stops a workspace command.
  EXPECT_EQ(Run({"ops"}).code, 2);
}

}  // namespace
}  // namespace zolvex::cli
