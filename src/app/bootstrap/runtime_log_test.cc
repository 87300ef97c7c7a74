// What a start of the backend writes to the logs, read through the sinks of
// the process logger and of the runtime's own logs.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/bootstrap/runtime.h"
#include "base/kernel/files.h"
#include "base/kernel/logger.h"
#include "base/testing/temp_dir.h"
#include "providers/workspace/config_files.h"
#include "providers/workspace/provider_config.h"
#include "system/http/in_process.h"

namespace zolvex::bootstrap {
namespace {

namespace fs = std::filesystem;

// Every line of every log of the process while it lives.
class AllLogs {
 public:
  AllLogs() : previous_(SwapProcessLogger(Sink())) {}
  ~AllLogs() { SwapProcessLogger(previous_); }
  std::function<void(std::string_view)> Sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  Logger previous_;
};

TEST(RuntimeLogTest, AStartWithSecretsInTheProviderConfigurationLogsNoLineHoldingThem) {
  // One secret shaped like a key, one that only its place makes secret.
  const std::string key = "sk-zolvexCanary7Qx2Lw9Pm3Xv5Tn1";
  const std::string header = "orgCanary5Vb8Hk2";
  testing::TempDir tmp;
  const fs::path data = tmp.path() / "data";
  fs::create_directories(data);
  {
    auto store = workspace::ProviderConfig::New(data.string());
    ASSERT_TRUE(store) << store.error().Text();
    const std::string config =
        R"({"channels":[{"id":"c1","name":"one","baseUrl":"https://api.one.example/v1","apiKey":")" +
        key + R"(","headers":[{"name":"X-Org","value":")" + header + R"("}]}]})";
    ASSERT_TRUE(store->SaveLocalModelConfig(config));
    // A second save keeps the first as the backup; the damaged primary
    // then makes every read log why it serves the backup.
    ASSERT_TRUE(store->SaveLocalModelConfig(config));
    ASSERT_TRUE(WriteFileAtomic(data / workspace::kConfigFileName, "{\"encryptedConfig\":"));
  }

  AllLogs logs;
  Config cfg;
  cfg.profile = kProfileDesktop;
  cfg.data_dir = data.string();
  cfg.auto_migrate = true;  // as the desktop program opens its folder
  cfg.env = FixedEnv({{"HOME", (tmp.path() / "home").string()},
                      {"XDG_RUNTIME_DIR", (tmp.path() / "run").string()}});
  cfg.log = logs.Sink();
  cfg.request_log = logs.Sink();
  auto rt = DesktopRuntime::Open(cfg);
  ASSERT_TRUE(rt) << rt.error().Text();
  ASSERT_TRUE((*rt)->Start());
  for (std::string path : {"/api/health", "/api/workspace/bootstrap", "/api/workspace/model-config",
                           "/api/features", "/api/ai/request-urls"}) {
    http::InProcessRequest req;
    req.method = "GET";
    req.target = path;
    req.headers = {{"Host", "127.0.0.1"}, {"X-Desktop-Token", (*rt)->LaunchToken()}};
    (void)http::CallInProcess((*rt)->Handler(), std::move(req));
  }
  ASSERT_TRUE((*rt)->Close(Context::Background()));

  const std::vector<std::string> lines = logs.Lines();
  bool requests_logged = false;
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find(key), std::string::npos) << line;
    EXPECT_EQ(line.find(header), std::string::npos) << line;
    requests_logged = requests_logged || line.find("/api/workspace/model-config") != line.npos;
  }
  EXPECT_TRUE(requests_logged) << "the logs were not read: " << lines.size() << " lines";
}

}  // namespace
}  // namespace zolvex::bootstrap
