/*
 * Drives the model configuration routes in process against a real store in a temporary folder,
 * checking what the settings page sees, what a save keeps and which files are refused. Requests go
 * through the router, while some checks read the file or config_ directly to see what was really
 * stored. Revisions tie the steps together: an empty folder reads as 0, a first save quotes 0 and
 * leads to 1, and the next save quotes that 1.
 */
#include "app/handler/settings_model_config_routes.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "app/handler/handler_test_support.h"
#include "base/kernel/json.h"
#include "providers/workspace/provider_config.h"
#include "system/http/in_process.h"

namespace zolvex::handler {
namespace {

namespace bj = boost::json;

// The data folder's own store, so a write goes through the same secret
// keeping the program uses.
class SettingsModelConfigTest : public ::testing::Test {
 protected:
  // The store is made before the workspace because the callback copies config_ into Services;
  // routes and tests then share one store.
  void SetUp() override {
    auto store = workspace::ProviderConfig::New(dir_.path().string());
    ASSERT_TRUE(store) << store.error().Text();
    config_ = StoredProviderConfig(std::move(*store));
    ws_ = std::make_unique<test::TestWorkspace>(
        true, [this](Services& d) { d.provider_config = config_; });
  }

  http::InProcessResponse Call(std::string method, std::string target, std::string body = {}) {
    http::InProcessRequest in;
    in.method = std::move(method);
    in.target = std::move(target);
    in.body = std::move(body);
    in.headers.emplace_back("Host", "127.0.0.1:1");
    return http::CallInProcess(ws_->router, in);
  }

  // Unwraps the envelope's "data" object. A body that does not parse records a failure and gives
  // an empty object, so the test runs on. The "data" key itself has to be present, since at()
  // throws without it.
  bj::object Data(const http::InProcessResponse& response) {
    auto parsed = ParseJsonObject(response.body);
    EXPECT_TRUE(parsed) << response.body;
    if (!parsed || !parsed->at("data").is_object()) return {};
    return parsed->at("data").as_object();
  }

  // The result points into `config`, which must outlive it; nullptr when no channel has the id.
  const bj::object* Channel(const bj::object& config, std::string_view id) {
    for (const bj::value& c : config.at("channels").as_array()) {
      const bj::value& cid = c.as_object().at("id");
      if (cid.is_string() && cid.get_string() == id) return &c.as_object();
    }
    return nullptr;
  }

  // The config text is spliced in as a JSON value, not as a string: Save("{}", 0) sends
  // {"expectedRevision":0,"config":{}}. A failed ASSERT_EQ leaves just this helper, so the calling
  // test carries on after recording it.
  void Save(std::string_view config, int64_t revision) {
    auto saved = Call("PUT", "/api/workspace/model-config",
                      R"({"expectedRevision":)" + std::to_string(revision) + R"(,"config":)" +
                          std::string(config) + "}");
    ASSERT_EQ(saved.status, 200) << saved.body;
  }

  // Declared first so that it is destroyed last, after the workspace and the store that use the
  // folder.
  testing::TempDir dir_;
  std::shared_ptr<VersionedProviderConfig> config_;
  std::unique_ptr<test::TestWorkspace> ws_;
};

// Four different canaries mark the four places a credential can sit here: the zolvex channel's
// key, and c1's key, secret and header value. A failed search then tells which one was shown or
// lost. The empty key of c2 covers a key that was never set.
constexpr char kConfig[] =
    R"({"channels":[{"id":"zolvex","apiKey":"managed-canary"},)"
    R"({"id":"c1","name":"Mine","baseUrl":"https://api.example.com/v1","apiKey":"sk-canary",)"
    R"("secretKey":"secret-canary","headers":[{"name":"X-Org","value":"header-canary"}],)"
    R"("apiFormat":"openai","models":["m1"]},)"
    R"({"id":"c2","baseUrl":"https://other.example.com/v1","apiKey":"","apiFormat":"openai"}]})";

// A schemaVersion above 2 must stop reads and saves alike and leave the file byte for byte as it
// was. The second file also holds a text in encryptedConfig, and must still be reported by its
// version, 7.
TEST_F(SettingsModelConfigTest, AFileOfANewerProgramIsReportedAndKept) {
  Save(R"({"assistantModel":"mine"})", 0);
  const std::filesystem::path file = dir_.path() / "local-model-config.json";
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
  } files[] = {
      {"newer file", R"({"schemaVersion":3,"sealed":{"v":"x"}})",
       "本地模型配置版本 3 高于当前程序支持的 2，请使用更新版本的程序打开此工作区"},
      {"newer file with a sealed text", R"({"encryptedConfig":"enc:v9:AAAA","schemaVersion":7})",
       "本地模型配置版本 7 高于当前程序支持的 2，请使用更新版本的程序打开此工作区"},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    {
      // The inner block closes the stream, which flushes the bytes before the first request reads
      // them.
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << f.bytes;
    }
    // Saves are tried without and with expectedRevision, since neither form may overwrite the
    // newer file.
    const char* calls[][3] = {
        {"GET", "/api/workspace/model-config", ""},
        {"GET", "/api/settings/model-config", ""},
        {"PUT", "/api/workspace/model-config", R"({"config":{"assistantModel":"x"}})"},
        {"PUT", "/api/workspace/model-config",
         R"({"expectedRevision":1,"config":{"assistantModel":"x"}})"},
    };
    for (const auto& [method, target, body] : calls) {
      SCOPED_TRACE(std::string(method) + " " + target + " " + body);
      auto answer = Call(method, target, body);
      EXPECT_EQ(answer.status, 409) << answer.body;
      auto parsed = ParseJsonObject(answer.body);
      ASSERT_TRUE(parsed) << answer.body;
      EXPECT_EQ(parsed->at("reason"), "provider_config_newer");
      EXPECT_EQ(parsed->at("code"), 409);
      // Compares just the start of the message, cut to the expected length, so text after it is
      // allowed.
      EXPECT_EQ(std::string(parsed->at("msg").as_string()).substr(0, f.message.size()), f.message);
      // Read again after each call, so the trace names the call that changed the file.
      std::ifstream in(file, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), f.bytes);
    }
  }
}

// A file damaged with no usable backup: reads and stale saves answer 409
// naming the file's state; the page's save at revision 0 writes a new
// configuration and the damaged bytes stay in a copy beside it.
TEST_F(SettingsModelConfigTest, AFileDamagedPastItsBackupIsRefusedThenASaveStartsAnew) {
  const std::filesystem::path file = dir_.path() / "local-model-config.json";
  const std::string damaged = "{\"channels\": [oops";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << damaged;
  }
  const std::string expected =
      "本地模型配置损坏且无可用备份。原文件已保留，不会被删除；在设置的模型渠道中添加渠道并保存，"
      "即可写入新的配置，原文件另存为 local-model-config.json.corrupt.*";
  // The save quotes revision 3, yet must be answered with the damaged file's own reason, like the
  // reads.
  const char* calls[][3] = {
      {"GET", "/api/workspace/model-config", ""},
      {"GET", "/api/settings/model-config", ""},
      {"PUT", "/api/workspace/model-config",
       R"({"expectedRevision":3,"config":{"assistantModel":"x"}})"},
  };
  for (const auto& [method, target, body] : calls) {
    SCOPED_TRACE(std::string(method) + " " + target + " " + body);
    auto answer = Call(method, target, body);
    EXPECT_EQ(answer.status, 409) << answer.body;
    auto parsed = ParseJsonObject(answer.body);
    ASSERT_TRUE(parsed) << answer.body;
    EXPECT_EQ(parsed->at("reason"), "provider_config_corrupt");
    EXPECT_EQ(std::string(parsed->at("msg").as_string()), expected);
    std::ifstream in(file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), damaged);
  }

  // Quoting revision 0 is what lets a save start over on the damaged file; the read after it must
  // report 1.
  Save(kConfig, 0);
  auto read = Call("GET", "/api/settings/model-config");
  ASSERT_EQ(read.status, 200) << read.body;
  bj::object data = Data(read);
  EXPECT_EQ(data["revision"], 1);
  EXPECT_NE(Channel(data["config"].as_object(), "c1"), nullptr);
  // The end of the copy's name is not fixed, so copies are found by prefix. A total of one means
  // the refused calls and the save did not each leave their own.
  int copies = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    if (!e.path().filename().string().starts_with("local-model-config.json.corrupt.")) continue;
    ++copies;
    std::ifstream in(e.path(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), damaged);
  }
  EXPECT_EQ(copies, 1);
}

TEST_F(SettingsModelConfigTest, ShowsNoCredentialAndAWriteBackKeepsThem) {
  Save(kConfig, 0);
  auto read = Call("GET", "/api/settings/model-config");
  ASSERT_EQ(read.status, 200) << read.body;
  // Searches the raw body rather than the parsed channels, so a secret shown under an unexpected
  // key is caught too.
  for (const char* secret : {"managed-canary", "sk-canary", "secret-canary", "header-canary"}) {
    EXPECT_EQ(read.body.find(secret), std::string::npos) << secret << " in " << read.body;
  }
  bj::object data = Data(read);
  EXPECT_EQ(data["revision"], 1);
  const bj::object& config = data["config"].as_object();
  const bj::object* mine = Channel(config, "c1");
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(mine->at("apiKey"), "__ZOLVEX_REDACTED__");
  EXPECT_EQ(mine->at("headers").as_array()[0].as_object().at("value"), "__ZOLVEX_REDACTED__");
  EXPECT_EQ(mine->at("models").as_array()[0], "m1");
  // A key that was never set stays empty, so the page can tell the two apart.
  EXPECT_EQ(Channel(config, "c2")->at("apiKey"), "");
  // The zolvex channel is shown differently from c1: its stored key reads as empty instead of as
  // the marker, and hasApiKey tells that there is one.
  EXPECT_EQ(Channel(config, "zolvex")->at("apiKey"), "");
  EXPECT_EQ(Channel(config, "zolvex")->at("hasApiKey"), true);

  // The page sends what it read, with one change of its own: the stored
  // secrets come back untouched.
  bj::object next = config;
  for (bj::value& c : next["channels"].as_array()) {
    if (c.as_object()["id"] == "c1") c.as_object()["name"] = "Renamed";
  }
  Save(serialize(next), 1);
  // Asks the store directly, because the settings route would redact the very values being looked
  // for.
  auto stored = config_->ReadLocalModelConfig();
  ASSERT_TRUE(stored) << stored.error().Text();
  for (const char* secret : {"managed-canary", "sk-canary", "secret-canary", "header-canary"}) {
    EXPECT_NE(stored->find(secret), std::string::npos) << secret << " lost: " << *stored;
  }
  EXPECT_NE(stored->find("Renamed"), std::string::npos);
  EXPECT_EQ(stored->find("__ZOLVEX_REDACTED__"), std::string::npos) << *stored;
}

// A marker stands for a key stored with a certain address. Here c1's baseUrl changes while its
// apiKey is still the marker, so the save must ask for the key again instead of carrying the
// stored one to another host.
TEST_F(SettingsModelConfigTest, AMarkerMovedToAnotherAddressIsRefusedAndNothingIsLost) {
  Save(kConfig, 0);
  bj::object config = Data(Call("GET", "/api/settings/model-config"))["config"].as_object();
  for (bj::value& c : config["channels"].as_array()) {
    if (c.as_object()["id"] == "c1") c.as_object()["baseUrl"] = "https://elsewhere.example.com/v1";
  }
  auto moved = Call("PUT", "/api/workspace/model-config",
                    R"({"expectedRevision":1,"config":)" + serialize(config) + "}");
  EXPECT_EQ(moved.status, 400) << moved.body;
  EXPECT_NE(moved.body.find("本地模型配置包含无法对应的脱敏密钥，请重新填写该密钥"),
            std::string::npos)
      << moved.body;
  // The old key and the old address must both remain, which shows that the refused save was not
  // applied in part.
  auto stored = config_->ReadLocalModelConfig();
  ASSERT_TRUE(stored);
  EXPECT_NE(stored->find("sk-canary"), std::string::npos);
  EXPECT_NE(stored->find("https://api.example.com/v1"), std::string::npos);
}

// Nothing was saved in this folder, so the zolvex channel found below cannot come from a stored
// file.
TEST_F(SettingsModelConfigTest, AnEmptyWorkspaceShowsThePresetsAtRevisionZero) {
  auto read = Call("GET", "/api/settings/model-config");
  ASSERT_EQ(read.status, 200) << read.body;
  bj::object data = Data(read);
  EXPECT_EQ(data["revision"], 0);
  EXPECT_NE(Channel(data["config"].as_object(), "zolvex"), nullptr);
}

// Builds its own workspace because the fixture's SetUp would supply a store.
TEST(SettingsModelConfigRouteTest, WithoutAConfigurationStoreItIsUnavailable) {
  test::TestWorkspace ws(true, [](Services& d) { d.provider_config = nullptr; });
  http::InProcessRequest in;
  in.method = "GET";
  in.target = "/api/settings/model-config";
  in.headers.emplace_back("Host", "127.0.0.1:1");
  auto read = http::CallInProcess(ws.router, in);
  EXPECT_EQ(read.status, 503) << read.body;
}

}  // namespace
}  // namespace zolvex::handler
