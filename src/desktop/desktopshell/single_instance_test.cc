#include "desktop/desktopshell/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "base/testing/child_process.h"
#include "base/testing/temp_dir.h"
#include "system/localipc/localipc.h"

namespace zolvex::desktopshell {
namespace {
namespace fs = std::filesystem;

TEST(SkillInstanceID, HashOfTheCleanedPath) {
  EXPECT_EQ(SkillInstanceID("/srv/a"),
            "zolvex-b068a6cef8334eebe19e2f82e1599894124d282d70224287abc4327dcc812316");
  // One folder written two ways is one instance; letter case still counts.
  EXPECT_EQ(SkillInstanceID("/w/x"), SkillInstanceID("/w/x/"));
  EXPECT_EQ(SkillInstanceID("/srv/a"), SkillInstanceID("/srv/./a"));
  EXPECT_NE(SkillInstanceID("/srv/a"), SkillInstanceID("/srv/A"));
}

TEST(SingleInstanceEndpoint, PerFolderAndShort) {
  testing::TempDir tmp;
  auto env = FixedEnv({{"XDG_RUNTIME_DIR", (tmp / "run").string()}});
  auto a = SingleInstanceEndpoint(env, "/srv/a");
  auto b = SingleInstanceEndpoint(env, "/srv/A");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(fs::path(*a).parent_path(), tmp / "run" / "zolvex");
  EXPECT_EQ(fs::path(*a).filename().string().size(), 3u + 32 + 5);
  EXPECT_TRUE(localipc::ValidateEndpoint(*a));
}

TEST(SkillLinkArguments, PrefixAndLength) {
  EXPECT_EQ(SkillLinkArguments({"--data-dir", "/d", "zolvex:install?x=1", "ZOLVEX:y", "zolvex",
                                "a zolvex:z", "zolvex:", "zolvex:b"}),
            (std::vector<std::string>{"zolvex:install?x=1", "zolvex:", "zolvex:b"}));
  EXPECT_TRUE(SkillLinkArguments({}).empty());
}

TEST(SecondInstanceMessage, RoundTripAndMalformed) {
  SecondInstance s{{"zolvex:a", "with \"quote\"\nand line", ""}, "/home/u/x"};
  auto back = ParseSecondInstance(SecondInstanceJson(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->args, s.args);
  EXPECT_EQ(back->working_dir, s.working_dir);
  for (std::string_view bad :
       {"", "[]", "{\"args\":[]}", "{\"workingDir\":\"/\"}", "{\"args\":[1],\"workingDir\":\"/\"}",
        "{\"args\":\"x\",\"workingDir\":\"/\"}", "{\"args\":[]"}) {
    EXPECT_FALSE(ParseSecondInstance(bad)) << bad;
  }
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  std::string Run() const { return (tmp_ / "run").string(); }
  std::string Data() const { return (tmp_ / "data").string(); }
  EnvLookup Env() const { return FixedEnv({{"XDG_RUNTIME_DIR", Run()}}); }

  // Waits until `n` starts have been revealed.
  bool WaitRevealed(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return revealed_ >= n; });
  }
  void Received(const SecondInstance& s) {
    std::lock_guard lock(mu_);
    starts_.push_back(s);
  }
  void Revealed() {
    std::lock_guard lock(mu_);
    // A start is always seen before its window comes up.
    EXPECT_EQ(starts_.size(), static_cast<size_t>(revealed_ + 1));
    ++revealed_;
    cv_.notify_all();
  }

  testing::TempDir tmp_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SecondInstance> starts_;
  int revealed_ = 0;
};

TEST_F(SingleInstanceTest, SecondProcessHandsItsStartToTheRunningWindow) {
  auto first = SingleInstance::Listen(Env(), Data(), [this](const auto& s) { Received(s); });
  ASSERT_TRUE(first) << first.error().Text();
  (*first)->SetRevealWindow([this] { Revealed(); });

  testing::ChildProcess child(
      {ZX_SINGLE_INSTANCE_CHILD, Run(), Data(), "zolvex:install?r=1", "--flag"});
  EXPECT_EQ(child.Line(), "handed");
  ASSERT_TRUE(WaitRevealed(1));
  std::lock_guard lock(mu_);
  ASSERT_EQ(starts_.size(), 1u);
  EXPECT_EQ(starts_[0].args, (std::vector<std::string>{"zolvex:install?r=1", "--flag"}));
  EXPECT_EQ(fs::path(starts_[0].working_dir), fs::current_path());
}

TEST_F(SingleInstanceTest, NoWindowOrAnotherFolderMeansNoHandoff) {
  EXPECT_EQ(HandOffToRunningInstance(Env(), Data(), {}).value(), false);
  auto first = SingleInstance::Listen(Env(), Data());
  ASSERT_TRUE(first);
  testing::ChildProcess other({ZX_SINGLE_INSTANCE_CHILD, Run(), (tmp_ / "other").string()});
  EXPECT_EQ(other.Line(), "none");
  // Without a reveal set, a start is still taken.
  EXPECT_EQ(HandOffToRunningInstance(Env(), Data(), {}).value(), true);
}

TEST_F(SingleInstanceTest, OneListenerPerFolderAndStaleSocketReplaced) {
  auto path = SingleInstanceEndpoint(Env(), Data());
  ASSERT_TRUE(path);
  {
    auto first = SingleInstance::Listen(Env(), Data());
    ASSERT_TRUE(first);
    auto second = SingleInstance::Listen(Env(), Data());
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().HasErrno(EADDRINUSE));
  }
  EXPECT_FALSE(fs::exists(*path));

  // A socket file left by a killed window: bound, nobody listening.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path->c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  EXPECT_EQ(HandOffToRunningInstance(Env(), Data(), {}).value(), false);
  auto again = SingleInstance::Listen(Env(), Data(), [this](const auto& s) { Received(s); });
  ASSERT_TRUE(again) << again.error().Text();
  (*again)->SetRevealWindow([this] { Revealed(); });
  EXPECT_EQ(HandOffToRunningInstance(Env(), Data(), {{"x"}, "/w"}).value(), true);
  EXPECT_TRUE(WaitRevealed(1));
}

TEST_F(SingleInstanceTest, MalformedStartIsRefusedAndNothingRevealed) {
  auto first = SingleInstance::Listen(Env(), Data(), [this](const auto& s) { Received(s); });
  ASSERT_TRUE(first);
  (*first)->SetRevealWindow([this] { Revealed(); });
  auto path = SingleInstanceEndpoint(Env(), Data());
  auto conn = localipc::DialContext(Context::Background(), *path);
  ASSERT_TRUE(conn);
  std::string bad = "not json\n";
  ASSERT_EQ(::send(conn->fd(), bad.data(), bad.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bad.size()));
  char c;
  // The listener closes the connection without its answer.
  EXPECT_EQ(::read(conn->fd(), &c, 1), 0);
  // A good start after it still works, and is the only one seen.
  EXPECT_EQ(HandOffToRunningInstance(Env(), Data(), {{"y"}, "/w"}).value(), true);
  ASSERT_TRUE(WaitRevealed(1));
  std::lock_guard lock(mu_);
  ASSERT_EQ(starts_.size(), 1u);
  EXPECT_EQ(starts_[0].args, std::vector<std::string>{"y"});
}

}  // namespace
}  // namespace zolvex::desktopshell
