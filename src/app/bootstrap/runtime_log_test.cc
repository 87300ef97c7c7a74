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
  // The sink goes in while previous_ is being initialised. Members are initialised in declaration
  // order, so mu_ and lines_, which the sink uses, already exist when another thread logs its
  // first line. Moving previous_ above them would let a line reach a mutex that is not yet built.
  AllLogs() : previous_(SwapProcessLogger(Sink())) {}
  // Putting the old logger back in the destructor's body takes the sink out of the process logger
  // before lines_ and mu_ are destroyed.
  ~AllLogs() { SwapProcessLogger(previous_); }
  // The returned function holds a bare pointer to this object, so whatever receives it must be
  // gone first. The tests declare the runtime after AllLogs, and locals are destroyed in reverse
  // order.
  std::function<void(std::string_view)> Sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
  }
  // Hands out a copy made under the lock, so a caller can walk the lines while other threads still
  // add some.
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
  // Nothing in the text of this value marks it as a credential. A filter that looks for key
  // prefixes alone would let it through, so finding it in a line shows that the place of a value
  // was ignored.
  const std::string header = "orgCanary5Vb8Hk2";
  testing::TempDir tmp;
  const fs::path data = tmp.path() / "data";
  fs::create_directories(data);
  {
    // The store lives in a block of its own, so it is gone before the runtime opens the same
    // folder. It also runs before AllLogs exists, which keeps lines logged by these saves out of
    // the check.
    auto store = workspace::ProviderConfig::New(data.string());
    ASSERT_TRUE(store) << store.error().Text();
    const std::string config =
        R"({"channels":[{"id":"c1","name":"one","baseUrl":"https://api.one.example/v1","apiKey":")" +
        key + R"(","headers":[{"name":"X-Org","value":")" + header + R"("}]}]})";
    ASSERT_TRUE(store->SaveLocalModelConfig(config));
    // A second save keeps the first as the backup; the damaged primary
    // then makes every read log why it serves the backup.
    ASSERT_TRUE(store->SaveLocalModelConfig(config));
    // The text stops after a colon, so it is not valid JSON and the primary cannot be parsed.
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
  // The answers are dropped on purpose, since the test is about what is logged while they are
  // made. The list includes the model configuration, the document that holds both canaries.
  for (std::string path : {"/api/health", "/api/workspace/bootstrap", "/api/workspace/model-config",
                           "/api/features", "/api/ai/request-urls"}) {
    http::InProcessRequest req;
    req.method = "GET";
    req.target = path;
    req.headers = {{"Host", "127.0.0.1"}, {"X-Desktop-Token", (*rt)->LaunchToken()}};
    (void)http::CallInProcess((*rt)->Handler(), std::move(req));
  }
  // Closing first means lines written during the shutdown are among those searched below.
  ASSERT_TRUE((*rt)->Close(Context::Background()));

  const std::vector<std::string> lines = logs.Lines();
  // With no captured lines the loop below would pass without checking anything. This flag demands
  // that at least one line names a requested path, which proves the sinks were connected.
  bool requests_logged = false;
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find(key), std::string::npos) << line;
    EXPECT_EQ(line.find(header), std::string::npos) << line;
    requests_logged = requests_logged || line.find("/api/workspace/model-config") != line.npos;
  }
  EXPECT_TRUE(requests_logged) << "the logs were not read: " << lines.size() << " lines";
}

TEST(RuntimeLogTest, RequestLinesHoldNoSecretOfTheirPathQueryOrHeaders) {
  testing::TempDir tmp;
  const fs::path data = tmp.path() / "data";
  fs::create_directories(data);
  AllLogs logs;
  Config cfg;
  cfg.profile = kProfileDesktop;
  cfg.data_dir = data.string();
  cfg.auto_migrate = true;
  cfg.env = FixedEnv({{"HOME", (tmp.path() / "home").string()},
                      {"XDG_RUNTIME_DIR", (tmp.path() / "run").string()}});
  cfg.log = logs.Sink();
  cfg.request_log = logs.Sink();
  auto rt = DesktopRuntime::Open(cfg);
  ASSERT_TRUE(rt) << rt.error().Text();
  ASSERT_TRUE((*rt)->Start());
  // The owner token is generated for the folder, so its value is read from disk after the start
  // and joins the list of secrets at run time.
  auto owner = ReadFile(data / "agent_owner_token");
  ASSERT_TRUE(owner) << owner.error().Text();

  // Key-shaped secrets in the path (one written with an escape, decoded
  // before the line is made) and the query; credentials in the headers.
  const std::vector<std::string> secrets = {"sk-zolvexPathCanary7Qx2Lw9Pm3",
                                            "zolvexEscapedCanary5Vb8Hk2Qw",
                                            "queryCanary1Zx",
                                            "queryCanary2Zx",
                                            "headerCanary3Zx",
                                            "cookieCanary4Zx",
                                            *owner};
  // The four calls put secrets in different places. In the second, %73 is the letter s, so the
  // decoded segment begins with "sk-"; the list holds the part after that prefix, which is found
  // whether or not the escape was decoded.
  struct Call {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;
  } calls[] = {
      {"GET",
       "/api/tasks/"
       "sk-zolvexPathCanary7Qx2Lw9Pm3?api_key=queryCanary1Zx&access_token=queryCanary2Zx",
       {{"Authorization", "Bearer headerCanary3Zx"}, {"Cookie", "session=cookieCanary4Zx"}}},
      {"GET", "/api/tasks/%73k-zolvexEscapedCanary5Vb8Hk2Qw/view", {}},
      {"POST", "/api/ops/zadavu.search", {{"X-Zolvex-Owner", *owner}}},
      {"GET",
       "/api/ops",
       {{"X-Zolvex-Owner", *owner}, {"Authorization", "Bearer headerCanary3Zx"}}},
  };
  for (const Call& c : calls) {
    http::InProcessRequest req;
    req.method = c.method;
    req.target = c.target;
    req.headers = {{"Host", "127.0.0.1"}, {"X-Desktop-Token", (*rt)->LaunchToken()}};
    req.headers.insert(req.headers.end(), c.headers.begin(), c.headers.end());
    if (c.method == "POST") req.body = "{}";
    (void)http::CallInProcess((*rt)->Handler(), std::move(req));
  }
  ASSERT_TRUE((*rt)->Close(Context::Background()));

  int request_lines = 0;
  for (const std::string& line : logs.Lines()) {
    for (const std::string& secret : secrets) EXPECT_EQ(line.find(secret), line.npos) << line;
    // The first pattern has no closing quote, so it matches both task calls, including the one
    // that goes on with "/view". The two operations patterns end in a quote, so a longer path
    // would not be counted.
    if (line.find("\"GET /api/tasks/[REDACTED]") != line.npos ||
        line.find("\"POST /api/ops/zadavu.search\"") != line.npos ||
        line.find("\"GET /api/ops\"") != line.npos) {
      ++request_lines;
    }
  }
  // Four calls must give four matching lines: two redacted task paths, one search and one listing.
  // Without this count a log that dropped the requests would pass the search for secrets.
  EXPECT_EQ(request_lines, 4);
}

}  // namespace
}  // namespace zolvex::bootstrap
