// What never left the machine is never reported as possibly sent. The
// whole headless program runs image, text and video tasks against
// providers on loopback:
// - killed while every claimed task is still connecting to a provider that
//   never finishes the TLS handshake, the program started again sends each
//   task exactly once and every one succeeds;
// - a provider that refuses the connection, or whose certificate the
//   program does not trust, fails each task as not sent: the stored code
//   says so, the route attempt is not marked as possibly sent, and the page
//   is told a new generation is allowed;
// - an image that never left, whatever stopped it (a refused plain or
//   https connection, a failed TLS handshake, a name that does not
//   resolve), keeps that reason after the failed image recovery has looked
//   at it: the page never hears of a result the provider lost.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/kernel/files.h"
#include "base/testing/fake_http_server.h"
#include "base/testing/media_fixtures.h"
#include "base/testing/refused_port.h"
#include "base/testing/test_certificate.h"
#include "loopback_media_provider.h"
#include "program_harness.h"

namespace zolvex {
namespace {

namespace bj = boost::json;
using testing::FakeRequest;
using testing::FakeResponse;
using testing::ResponseWriter;
using testing::Within;

// A loopback listener that takes connections and never says a word: a TLS
// client waits in its handshake, so no request is ever written.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 128) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard lock(mu_);
        held_.push_back(c);
      }
    });
  }
  ~SilentListener() { Close(); }
  bool ok() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }
  size_t Held() {
    std::lock_guard lock(mu_);
    return held_.size();
  }
  void Close() {
    if (fd_ < 0) return;
    acceptor_.request_stop();
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_ = {};
    ::close(fd_);
    fd_ = -1;
    std::lock_guard lock(mu_);
    for (int c : held_) ::close(c);
    held_.clear();
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<int> held_;
  std::jthread acceptor_;
};

// A loopback listener that answers every TLS client hello with plain text
// and hangs up: the handshake fails before any request is written.
class BrokenHandshakeListener {
 public:
  BrokenHandshakeListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 128) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        char hello[512];
        (void)::recv(c, hello, sizeof hello, 0);
        constexpr std::string_view kNotTls = "HTTP/1.1 400 Bad Request\r\n\r\n";
        (void)::send(c, kNotTls.data(), kNotTls.size(), MSG_NOSIGNAL);
        ::close(c);
        ++handshakes_;
      }
    });
  }
  ~BrokenHandshakeListener() {
    if (fd_ < 0) return;
    acceptor_.request_stop();
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_ = {};
    ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int Handshakes() const { return handshakes_.load(); }
  std::string URL(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> handshakes_{0};
  std::jthread acceptor_;
};

using testing::MediaKind;
const MediaKind& kImage = testing::kMediaKinds[0];
const MediaKind& kText = testing::kMediaKinds[1];
const MediaKind& kVideo = testing::kMediaKinds[2];

class UnsentRequestsTest : public ::testing::Test {
 protected:
  std::string Query(const std::string& sql, std::vector<sqldb::Value> args = {}) {
    return program_.Query(sql, std::move(args));
  }
  std::string Admit(const MediaKind& kind, const std::string& base, const std::string& prompt,
                    const std::string& node, const std::string& op) {
    auto created = program_.Api("POST", "/tasks",
                                testing::MediaTaskBody(kind, base, "sk-unsent", prompt, node, op));
    EXPECT_EQ(created.status, 200) << created.body;
    bj::object data = testing::ProgramHarness::Data(created);
    return data["id"].is_string() ? std::string(data["id"].as_string()) : std::string();
  }
  std::string Row(const std::string& task) {
    return Query(
        "SELECT status || ' | ' || stage || ' | ' || COALESCE(error_code, '') || ' | ' || "
        "COALESCE(error, '') FROM tasks WHERE id = ?",
        {task});
  }

  // Declared first: it points HOME at the test's folders before any
  // server's threads start.
  testing::ProgramHarness program_;
};

TEST_F(UnsentRequestsTest, TasksKilledBeforeAnyRequestLeftAreEachSentOnceAfterTheRestart) {
  const std::filesystem::path clip = program_.root() / "clip.mp4";
  ASSERT_EQ(testing::MakeVideoFixture(clip.string(), 0.5, 64, 48, 10, "libx264", false), "");
  auto video = ReadFile(clip);
  ASSERT_TRUE(video);
  std::filesystem::create_directories(program_.root() / "tls");
  testing::TestCertificates certs =
      testing::MakeTestCertificates(program_.root() / "tls", {"127.0.0.1", "localhost"});
  ASSERT_FALSE(certs.ca_file.empty());
  program_.SetProgramEnvironment("ZOLVEX_TEST_CA_FILE", certs.ca_file);

  auto silent = std::make_unique<SilentListener>();
  ASSERT_TRUE(silent->ok());
  const uint16_t port = silent->port();
  const std::string base = "https://127.0.0.1:" + std::to_string(port) + "/v1";

  ASSERT_TRUE(program_.Start()) << "no configuration line";
  ASSERT_TRUE(program_.SaveChannel("fake", base, "sk-unsent"));
  ASSERT_TRUE(program_.SaveCanvas("c1", 0, testing::MixedKindNodes(18)));
  std::vector<std::string> tasks;
  std::vector<std::string> prompts;
  for (int i = 0; i < 18; ++i) {
    const MediaKind& kind = testing::kMediaKinds[i % 3];
    prompts.push_back("unsent-shot-" + std::string(i < 10 ? "0" : "") + std::to_string(i));
    tasks.push_back(Admit(kind, base, prompts.back(), "n" + std::to_string(i),
                          "unsent-op-" + std::to_string(i)));
    ASSERT_FALSE(tasks.back().empty());
  }
  // Several tasks are claimed and waiting on their handshakes; none has
  // written a request.
  ASSERT_TRUE(Within(std::chrono::seconds(60), [&] { return silent->Held() >= 4; }))
      << silent->Held() << " connections";
  const std::string claimed = Query("SELECT COUNT(*) FROM tasks WHERE attempts > 0");
  ASSERT_GE(std::stoi(claimed), 4) << claimed;
  program_.Kill();
  silent->Close();
  silent.reset();

  testing::FakeHttpServer provider("127.0.0.1", port);
  ASSERT_TRUE(provider.ok());
  ASSERT_TRUE(provider.EnableTls(certs.cert_file, certs.key_file));
  testing::LoopbackMediaProvider counting(provider, *video);
  for (const std::string& p : prompts) counting.Expect(p);

  ASSERT_TRUE(program_.Start()) << "no configuration line after the kill";
  for (size_t i = 0; i < tasks.size(); ++i) {
    EXPECT_EQ(program_.WaitForEnded(tasks[i], std::chrono::seconds(240)), "succeeded")
        << i << ": " << Row(tasks[i]);
  }
  for (const std::string& p : prompts) EXPECT_EQ(counting.Creates(p), 1) << p;
  EXPECT_EQ(counting.Unmatched(), 0);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM route_attempts WHERE dispatch_state = "
                  "'submission_unknown'"),
            "0");
  program_.Stop();
}

// A provider the program cannot reach: nothing was written, so nothing may
// be reported as possibly sent.
TEST_F(UnsentRequestsTest, RequestsThatNeverConnectEndNotSentWithRegenerateAllowed) {
  // A port that refuses for the whole test: a port bound once for its
  // number and closed could be taken meanwhile by another test's server,
  // whose answer (once a refusal read as a missing permission) was then
  // taken for the provider's.
  testing::RefusedPort refusing;
  const std::string refused = refusing.URL("/v1");
  // A TLS provider whose authority the program does not trust: the
  // handshake fails before any request.
  testing::FakeHttpServer untrusted;
  ASSERT_TRUE(untrusted.ok());
  ASSERT_FALSE(untrusted.EnableTestTls(program_.root() / "untrusted").empty());
  untrusted.SetDefault([](const FakeRequest&) { return FakeResponse::Text(200, "{}"); });
  const std::string bad_tls = untrusted.URL("/v1");

  ASSERT_TRUE(program_.Start()) << "no configuration line";
  ASSERT_TRUE(program_.SaveCanvas(
      "c1", 0,
      R"([{"id":"n0","type":"image"},{"id":"n1","type":"text"},{"id":"n2","type":"video"},)"
      R"({"id":"n3","type":"image"},{"id":"n4","type":"text"},{"id":"n5","type":"video"}])"));
  struct Case {
    MediaKind kind;
    std::string base;
    std::string what;
  };
  const std::vector<Case> cases = {
      {kImage, refused, "image, refused"}, {kText, refused, "text, refused"},
      {kVideo, refused, "video, refused"}, {kImage, bad_tls, "image, bad TLS"},
      {kText, bad_tls, "text, bad TLS"},   {kVideo, bad_tls, "video, bad TLS"},
  };
  std::vector<std::string> tasks;
  for (size_t i = 0; i < cases.size(); ++i) {
    tasks.push_back(Admit(cases[i].kind, cases[i].base, "无法连接的镜头" + std::to_string(i),
                          "n" + std::to_string(i), "never-op-" + std::to_string(i)));
    ASSERT_FALSE(tasks.back().empty()) << cases[i].what;
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const std::string& task = tasks[i];
    ASSERT_EQ(program_.WaitForEnded(task, std::chrono::seconds(120)), "failed") << Row(task);
    EXPECT_EQ(Query("SELECT error_code FROM tasks WHERE id = ?", {task}), "request_not_sent")
        << Row(task);
    const std::string states =
        Query("SELECT group_concat(dispatch_state) FROM route_attempts WHERE task_id = ?", {task});
    EXPECT_EQ(states.find("submission_unknown"), std::string::npos) << states;
    auto view = program_.Api("GET", "/tasks/" + task);
    ASSERT_EQ(view.status, 200) << view.body;
    bj::object shown = testing::ProgramHarness::Data(view);
    ASSERT_TRUE(shown["outcome"].is_object()) << view.body;
    EXPECT_EQ(shown["outcome"].as_object()["regenerate"], "allowed") << view.body;
    const std::string error = Query("SELECT error FROM tasks WHERE id = ?", {task});
    EXPECT_NE(error.find("尚未提交"), std::string::npos) << error;
    EXPECT_EQ(error.find("不要重新"), std::string::npos) << error;
  }
  EXPECT_EQ(untrusted.RequestCount(), 0u);
  program_.Stop();
}

// A plain-HTTP image provider that refused the connection: the request
// never left, so it is neither lost at the provider nor uncertain. The
// failure says it was not sent (no word of a result the provider lost, even
// after the failed image recovery has had its look), and a retry once the
// provider is up runs it and it succeeds.
TEST_F(UnsentRequestsTest, ARefusedPlainHttpImageSaysNotSentAndItsRetryRunsOnceTheProviderIsUp) {
  // Held refusing until the provider comes up on its port, so no other
  // test's server takes it meanwhile.
  std::optional<testing::RefusedPort> refusing(std::in_place);
  const uint16_t port = refusing->port();
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/v1";
  ASSERT_TRUE(program_.Start()) << "no configuration line";
  ASSERT_TRUE(program_.SaveCanvas("c1", 0, R"([{"id":"n0","type":"image"}])"));
  const std::string task = Admit(kImage, base, "拒绝连接的镜头", "n0", "refused-image-op");
  ASSERT_FALSE(task.empty());
  ASSERT_EQ(program_.WaitForEnded(task, std::chrono::seconds(120)), "failed") << Row(task);
  EXPECT_EQ(Query("SELECT error_code FROM tasks WHERE id = ?", {task}), "request_not_sent");

  auto outcome = [&] {
    auto view = program_.Api("GET", "/tasks/" + task);
    EXPECT_EQ(view.status, 200) << view.body;
    bj::object shown = testing::ProgramHarness::Data(view);
    return shown["outcome"].is_object() ? shown["outcome"].as_object() : bj::object{};
  };
  // The recovery of failed images looks at a failed image within its first
  // passes and records what it found.
  ASSERT_TRUE(Within(std::chrono::seconds(120), [&] {
    return !Query("SELECT COALESCE(recovery_outcome, '') FROM tasks WHERE id = ?", {task}).empty();
  })) << Row(task);
  const bj::object seen = outcome();
  EXPECT_EQ(seen.if_contains("regenerate") ? *seen.if_contains("regenerate") : bj::value(),
            "allowed")
      << bj::serialize(seen);
  EXPECT_NE(seen.if_contains("reason") ? *seen.if_contains("reason") : bj::value(), "no_result")
      << bj::serialize(seen);

  refusing.reset();
  testing::FakeHttpServer provider("127.0.0.1", port);
  ASSERT_TRUE(provider.ok());
  testing::LoopbackMediaProvider counting(provider, "");
  counting.Expect("拒绝连接的镜头");
  auto retried = program_.Api("POST", "/tasks/" + task + "/retry");
  ASSERT_EQ(retried.status, 200) << retried.body;
  ASSERT_EQ(program_.WaitForEnded(task, std::chrono::seconds(120)), "succeeded") << Row(task);
  EXPECT_EQ(counting.Creates("拒绝连接的镜头"), 1);
  program_.Stop();
}

// Every image that never left says only that: a provider behind a failed
// TLS handshake, a refusing https port or a name that does not resolve
// fails as not sent, and after the failed image recovery has looked at it
// the page is still told the provider lost nothing and a new generation is
// allowed.
TEST_F(UnsentRequestsTest, UnsentImagesOverHttpsKeepTheNotSentReasonAfterTheRecoveryLooks) {
  testing::RefusedPort refusing;
  BrokenHandshakeListener broken;
  ASSERT_TRUE(broken.ok());
  testing::FakeHttpServer untrusted;
  ASSERT_TRUE(untrusted.ok());
  ASSERT_FALSE(untrusted.EnableTestTls(program_.root() / "untrusted").empty());
  untrusted.SetDefault([](const FakeRequest&) { return FakeResponse::Text(200, "{}"); });

  ASSERT_TRUE(program_.Start()) << "no configuration line";
  ASSERT_TRUE(program_.SaveCanvas(
      "c1", 0,
      R"([{"id":"n0","type":"image"},{"id":"n1","type":"image"},{"id":"n2","type":"image"},)"
      R"({"id":"n3","type":"image"}])"));
  struct Case {
    std::string base;
    std::string what;
  };
  const std::vector<Case> cases = {
      {"https://127.0.0.1:" + std::to_string(refusing.port()) + "/v1", "refused https"},
      {broken.URL("/v1"), "failed TLS handshake"},
      {untrusted.URL("/v1"), "untrusted certificate"},
      {"https://no-such-provider.invalid/v1", "unresolvable name"},
  };
  std::vector<std::string> tasks;
  for (size_t i = 0; i < cases.size(); ++i) {
    tasks.push_back(Admit(kImage, cases[i].base, "未发出的图片" + std::to_string(i),
                          "n" + std::to_string(i), "unsent-image-op-" + std::to_string(i)));
    ASSERT_FALSE(tasks.back().empty()) << cases[i].what;
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const std::string& task = tasks[i];
    ASSERT_EQ(program_.WaitForEnded(task, std::chrono::seconds(120)), "failed") << Row(task);
    ASSERT_TRUE(Within(std::chrono::seconds(120), [&] {
      return !Query("SELECT COALESCE(recovery_outcome, '') FROM tasks WHERE id = ?", {task})
                  .empty();
    })) << Row(task);
    auto view = program_.Api("GET", "/tasks/" + task);
    ASSERT_EQ(view.status, 200) << view.body;
    bj::object shown = testing::ProgramHarness::Data(view);
    ASSERT_TRUE(shown["outcome"].is_object()) << view.body;
    EXPECT_EQ(shown["outcome"].as_object()["regenerate"], "allowed") << view.body;
    EXPECT_EQ(shown["outcome"].as_object()["reason"], "task_failed") << view.body;
    EXPECT_EQ(shown["stage"], "请求尚未提交") << view.body;
    EXPECT_EQ(shown["errorCode"], "request_not_sent") << view.body;
  }
  EXPECT_EQ(untrusted.RequestCount(), 0u);
  EXPECT_GE(broken.Handshakes(), 1);
  program_.Stop();
}

}  // namespace
}  // namespace zolvex
