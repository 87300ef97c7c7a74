// Cloud transcription through the managed service: the headless program
// signed in to the fake managed service (tests/fake_managed_service), no
// local whisper server configured. A clip's speech goes to the service's
// "/v1/audio/transcriptions" with the account's key and comes back as
// subtitles; audio whose converted form is past the service's 25 MiB
// limit fails the task before anything is sent.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/child_process.h"
#include "base/testing/curl.h"
#include "program_harness.h"

namespace zolvex {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using testing::Within;

constexpr char kTranscribe[] = "POST /v1/audio/transcriptions";

class CloudTranscriptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = std::make_unique<testing::ChildProcess>(std::vector<std::string>{ZX_FAKE_MANAGED});
    boost::system::error_code ec;
    bj::value line = bj::parse(fake_->Line(), ec);
    ASSERT_FALSE(ec) << "the fake managed service printed no origin";
    origin_ = std::string(line.at("origin").as_string());
    program_.SetProgramEnvironment("ZOLVEX_ENTERPRISE_TEST_ORIGIN", origin_);
    program_.SetProgramEnvironment("ZADAVU_WHISPER_BASE_URL", "");
  }
  void TearDown() override {
    if (fake_) {
      program_.Stop();
      fake_->CloseInput();
    }
  }

  bj::array Seen(const std::string& route) {
    std::string escaped;
    for (char c : route) escaped += c == ' ' ? std::string("%20") : std::string(1, c);
    auto r = testing::Curl(origin_ + "/__control/requests?route=" + escaped);
    if (!r || r->status != 200) return {};
    boost::system::error_code ec;
    bj::value v = bj::parse(r->body, ec);
    return !ec && v.is_array() ? v.as_array() : bj::array();
  }
  bool SignIn() {
    if (program_.Api("POST", "/zolvex/connection/start").status != 200) return false;
    auto confirmed =
        testing::Curl(origin_ + "/desktop-auth/confirm?code=WXYZ-1234", {"-X", "POST"});
    if (!confirmed || confirmed->status != 200) return false;
    return Within(std::chrono::seconds(30), [&] {
      bj::object data = testing::ProgramHarness::Data(program_.Api("GET", "/zolvex/connection"));
      return data["state"].is_string() && data["state"].as_string() == "connected";
    });
  }
  // A mono AAC tone of `seconds`, uploaded as audio.
  std::string UploadTone(const std::string& name, int seconds) {
    const fs::path file = program_.root() / name;
    const std::string command =
        "ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=16000 -t " +
        std::to_string(seconds) + " -ac 1 -c:a aac -b:a 16k " + file.string();
    if (std::system(command.c_str()) != 0) return "";
    return program_.UploadResource(file, "audio");
  }
  testing::CurlAnswer Transcribe(const std::string& resource, const std::string& op) {
    return program_.Api("POST", "/timeline/transcriptions",
                        R"({"resourceId":")" + resource +
                            R"(","model":"zx-whisper-1","language":"zh","clientOperationId":")" +
                            op + R"("})");
  }
  std::string Row(const std::string& task, const std::string& column) {
    return program_.Query("SELECT " + column + " FROM tasks WHERE id = ?", {task});
  }

  testing::ProgramHarness program_;
  std::unique_ptr<testing::ChildProcess> fake_;
  std::string origin_;
};

TEST_F(CloudTranscriptionTest, ThePageIsToldWhichTranscriptionItWouldUseBeforeSending) {
  ASSERT_TRUE(program_.Start());
  auto choice = [&] {
    auto r = program_.Api("GET", "/timeline/transcription-service");
    EXPECT_EQ(r.status, 200) << r.body;
    return testing::ProgramHarness::Data(r);
  };
  // Signed out and without a server of one's own: what to set.
  bj::object none = choice();
  EXPECT_EQ(none["service"], "none");
  EXPECT_EQ(none["message"],
            "未配置转写服务：请登录 Zolvex 使用云端转写，或设置 ZADAVU_WHISPER_BASE_URL 指向 "
            "whisper.cpp 服务");
  ASSERT_TRUE(SignIn());
  const size_t listed = Seen("GET /v1/models").size();
  bj::object cloud = choice();
  EXPECT_EQ(cloud["service"], "cloud");
  EXPECT_EQ(cloud["model"], "zx-whisper-1");
  EXPECT_EQ(cloud["modelName"], "Zolvex 语音转写");
  EXPECT_EQ(cloud["price"].at("text"), "预计 ¥0.06（¥0.06/次 × 1 次）") << bj::serialize(cloud);
  // The catalogue is asked, and nothing is sent to transcribe.
  EXPECT_EQ(Seen("GET /v1/models").size(), listed + 1);
  EXPECT_TRUE(Seen(kTranscribe).empty());
  program_.Stop();

  // A server of one's own comes first, signed in or not.
  program_.SetProgramEnvironment("ZADAVU_WHISPER_BASE_URL", "http://127.0.0.1:9");
  ASSERT_TRUE(program_.Start());
  bj::object local = choice();
  EXPECT_EQ(local["service"], "local");
  EXPECT_FALSE(local.contains("model"));
}

TEST_F(CloudTranscriptionTest, AClipGoesToTheManagedServiceAndOnePastTheLimitIsRefusedUnsent) {
  ASSERT_TRUE(program_.Start());

  // Signed out, creation says what is missing.
  const std::string clip = UploadTone("line.m4a", 30);
  ASSERT_FALSE(clip.empty());
  auto refused = Transcribe(clip, "cloud-transcribe-0");
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_NE(refused.body.find("请先连接 Zolvex"), std::string::npos) << refused.body;

  ASSERT_TRUE(SignIn());
  // A model the catalogue does not list for transcription is refused.
  auto chat = program_.Api("POST", "/timeline/transcriptions",
                           R"({"resourceId":")" + clip + R"(","model":"zx-chat-1"})");
  EXPECT_EQ(chat.status, 400) << chat.body;
  EXPECT_NE(chat.body.find("该模型不支持音视频转写，请刷新模型列表"), std::string::npos)
      << chat.body;

  auto created = Transcribe(clip, "cloud-transcribe-1");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string task(testing::ProgramHarness::Data(created)["id"].as_string());
  ASSERT_EQ(program_.WaitForEnded(task, std::chrono::seconds(90)), "succeeded")
      << Row(task, "stage || ' | ' || error");
  const bj::array sent = Seen(kTranscribe);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].at("authorization").as_string(), "Bearer sk-harness-managed");
  const std::string form(sent[0].at("body").as_string());
  EXPECT_NE(form.find("zx-whisper-1"), std::string::npos);
  EXPECT_NE(form.find("RIFF"), std::string::npos) << "no WAV in the form";
  // 30 s of 16 kHz mono PCM and the form around it.
  EXPECT_GT(sent[0].at("bytes").to_number<int64_t>(), 30 * 32000);
  const std::string result = Row(task, "result_json");
  EXPECT_NE(result.find("第二句台词"), std::string::npos) << result;
  EXPECT_NE(result.find("00:00:12,500 --> 00:00:29,750"), std::string::npos) << result;

  // 830 s of speech is past 25 MiB once converted: the task fails with the
  // limit's words and nothing more reaches the service.
  const std::string long_take = UploadTone("take.m4a", 830);
  ASSERT_FALSE(long_take.empty());
  auto over = Transcribe(long_take, "cloud-transcribe-2");
  ASSERT_EQ(over.status, 200) << over.body;
  const std::string over_task(testing::ProgramHarness::Data(over)["id"].as_string());
  EXPECT_EQ(program_.WaitForEnded(over_task, std::chrono::seconds(90)), "failed");
  EXPECT_EQ(Row(over_task, "error"), "云端转写音频超过 25 MB，请缩短素材后重试");
  EXPECT_EQ(Seen(kTranscribe).size(), 1u);
}

}  // namespace
}  // namespace zolvex
