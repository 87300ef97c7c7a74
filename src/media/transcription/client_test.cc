/*
 * Checks the decoder, the SRT text and the address trimming on their own, then runs Transcribe
 * against a fake HTTP server inside the process. The server records the requests, so the tests can
 * look at the form that was sent and also prove that nothing was sent. TranscribeTest gives each
 * test its own folder, small audio file and server.
 */
#include "media/transcription/client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "base/testing/fake_http_server.h"
#include "base/testing/refused_port.h"
#include "base/testing/temp_dir.h"

namespace zolvex::transcription {
namespace {

using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;

// The blanks around "hi" let a test see that the text is trimmed on the way through Transcribe.
constexpr char kOneSegment[] =
    R"({"language":"en","segments":[{"start":1.5,"end":3.25,"text":" hi "}]})";

// The value of a form field of a multipart body; nullopt when absent.
std::optional<std::string> Field(const std::string& body, const std::string& name) {
  // The writer quotes a name only when it must.
  size_t at = body.find("name=\"" + name + "\"");
  // The line end after the unquoted name keeps "model" from matching a longer name that begins
  // with it.
  if (at == std::string::npos) at = body.find("name=" + name + "\r\n");
  if (at == std::string::npos) return std::nullopt;
  // The value lies between the blank line that ends the part's headers and the next boundary: in
  // "name=model", blank line, "m", then "\r\n--", it is "m". The 4 skips the blank line's own
  // bytes.
  const size_t start = body.find("\r\n\r\n", at);
  if (start == std::string::npos) return std::nullopt;
  const size_t end = body.find("\r\n--", start + 4);
  return body.substr(start + 4, end - start - 4);
}

class TranscribeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wav_ = (dir_ / "audio16k.wav").string();
    // Eight bytes are enough, as the client sends the file without looking into it.
    std::ofstream(wav_) << "RIFFdata";
  }
  // Resizes the file behind wav_ and does not make a second one, so wav_ has the new size
  // afterwards.
  std::string Wav(size_t size) {
    std::string path = (dir_ / "audio16k.wav").string();
    std::filesystem::resize_file(path, size);
    return path;
  }
  testing::TempDir dir_;
  std::string wav_;
  FakeHttpServer server_;
};

TEST(DecodeVerboseJSONTest, RoundsTrimsAndDropsBlankSegments) {
  // The last item gives 0.5 ms and 0.4 ms, which round to 1 and 0. Its end therefore lies before
  // its start, and it is still kept.
  auto got = DecodeVerboseJSON(
      R"({"language":"zh","duration":9,"segments":[
           {"start":1.5,"end":3.25,"text":"  hi  "},
           {"start":4,"end":5,"text":"   "},
           {"start":0.0005,"end":0.0004,"text":"later first"}]})");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->language, "zh");
  ASSERT_EQ(got->segments.size(), 2u);
  EXPECT_EQ(got->segments[0].start_ms, 1500);
  EXPECT_EQ(got->segments[0].end_ms, 3250);
  EXPECT_EQ(got->segments[0].text, "hi");
  // Taken as they come: halves away from zero, not sorted or checked.
  EXPECT_EQ(got->segments[1].start_ms, 1);
  EXPECT_EQ(got->segments[1].end_ms, 0);
}

TEST(DecodeVerboseJSONTest, RefusesWhatIsNotJSON) {
  auto got = DecodeVerboseJSON("<html>");
  // The prefix is checked and not the whole text, since the parser's own message follows it.
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Text().starts_with("转写结果解析失败: ")) << got.error().Text();
}

TEST(BuildSRTTest, NumbersEachCueWithMillisecondTimes) {
  EXPECT_EQ(BuildSRT({{1500, 3250, "hi"}}), "1\n00:00:01,500 --> 00:00:03,250\nhi\n\n");
  // 3,723,004 ms is one hour (3,600,000), two minutes (120,000), three seconds (3,000) and 4 ms.
  EXPECT_EQ(BuildSRT({{0, 1, "a"}, {3'723'004, 3'723'005, "b"}}),
            "1\n00:00:00,000 --> 00:00:00,001\na\n\n2\n01:02:03,004 --> 01:02:03,005\nb\n\n");
  EXPECT_EQ(BuildSRT({}), "");
}

TEST(NewClientTest, TrimsBlanksAndTrailingSlashes) {
  // The path "/whisper" must survive: only slashes at the very end go.
  EXPECT_EQ(NewClient("  http://127.0.0.1:9/whisper//  ").base_url, "http://127.0.0.1:9/whisper");
  EXPECT_FALSE(NewClient("http://x").Cloud());
}

TEST_F(TranscribeTest, LocalServerGetsTheFormAtInference) {
  server_.Handle("/inference",
                 [](const FakeRequest&) { return FakeResponse::Text(200, kOneSegment); });
  // With the added slashes left in place, the request path would not be "/inference" and the
  // handler would not be reached.
  Client c = NewClient(server_.URL("/") + "//");
  auto got = c.Transcribe(Context::Background(), wav_, "  zh ");
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->segments.size(), 1u);
  EXPECT_EQ(got->segments[0].text, "hi");
  EXPECT_EQ(got->language, "en");

  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const FakeRequest& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_TRUE(r.Header("Content-Type").starts_with("multipart/form-data; boundary="));
  EXPECT_FALSE(r.HasHeader("Authorization"));
  EXPECT_NE(r.body.find("name=\"file\"; filename=\"audio16k.wav\""), std::string::npos);
  EXPECT_NE(r.body.find("RIFFdata"), std::string::npos);
  EXPECT_EQ(Field(r.body, "response_format"), "verbose_json");
  EXPECT_EQ(Field(r.body, "language"), "zh");
  // Without a model the request takes the local form, so the field must be absent and not merely
  // empty.
  EXPECT_EQ(Field(r.body, "model"), std::nullopt);
}

TEST_F(TranscribeTest, BlankLanguageSendsNoLanguageField) {
  server_.Handle("/inference",
                 [](const FakeRequest&) { return FakeResponse::Text(200, kOneSegment); });
  // Three blanks trim to an empty hint, which leaves the field out.
  ASSERT_TRUE(NewClient(server_.URL("")).Transcribe(Context::Background(), wav_, "   "));
  EXPECT_EQ(Field(server_.Requests()[0].body, "language"), std::nullopt);
}

TEST_F(TranscribeTest, CloudSendsModelAndKeyWithoutDoublingV1) {
  server_.Handle("/v1/audio/transcriptions",
                 [](const FakeRequest&) { return FakeResponse::Text(200, kOneSegment); });
  // The base already ends in "/v1"; joined as it stands, the path would begin with "/v1/v1" and
  // miss the handler.
  Client c = NewClient(server_.URL("/v1"));
  c.model = "whisper-large";
  c.api_key = "sk-test";
  auto got = c.Transcribe(Context::Background(), wav_, "");
  ASSERT_TRUE(got) << got.error().Text();
  const FakeRequest r = server_.Requests().at(0);
  EXPECT_EQ(r.path, "/v1/audio/transcriptions");
  EXPECT_EQ(r.Header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(Field(r.body, "model"), "whisper-large");
  // The model comes ahead of the audio. A missing field fails here too, because npos is larger
  // than any position.
  EXPECT_LT(r.body.find("name=model"), r.body.find("name=\"file\""));
}

TEST_F(TranscribeTest, CloudRefusesAudioPastTwentyFiveMegabytes) {
  server_.Handle("/v1/audio/transcriptions",
                 [](const FakeRequest&) { return FakeResponse::Text(200, kOneSegment); });
  Client c = NewClient(server_.URL(""));
  c.model = "m";
  // Exactly 26,214,400 bytes are accepted; one byte more is refused.
  ASSERT_TRUE(c.Transcribe(Context::Background(), Wav(kCloudAudioLimit), ""));
  auto over = c.Transcribe(Context::Background(), Wav(kCloudAudioLimit + 1), "");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "云端转写音频超过 25 MB，请缩短素材后重试");
  // The one request is the accepted upload: the larger file was refused before anything was sent.
  EXPECT_EQ(server_.RequestCount(), 1u);
  // The local server has no such limit.
  server_.Handle("/inference",
                 [](const FakeRequest&) { return FakeResponse::Text(200, kOneSegment); });
  // wav_ is still the file last resized, one byte past the cloud limit, so this upload shows that
  // the local form does not check the size.
  EXPECT_TRUE(NewClient(server_.URL("")).Transcribe(Context::Background(), wav_, ""));
}

TEST_F(TranscribeTest, RedirectIsNotFollowed) {
  server_.Handle("/inference", [this](const FakeRequest&) {
    // Had the redirect been followed, a second request would raise the count checked below.
    FakeResponse r = FakeResponse::Redirect(302, server_.URL("/elsewhere"));
    r.body = "  moved  ";
    return r;
  });
  auto got = NewClient(server_.URL("")).Transcribe(Context::Background(), wav_, "");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "本地转写服务返回 302: moved");
  EXPECT_EQ(server_.RequestCount(), 1u);
}

TEST_F(TranscribeTest, RefusalsAndEmptyAnswersByMode) {
  struct Case {
    bool cloud;
    FakeResponse answer;
    std::string message;
  };
  // A local refusal quotes the server's trimmed body, a cloud refusal gives the status alone: "no
  // balance" must not show up. With status 200, a list left empty by a blank segment fails like
  // one that arrived empty.
  const Case cases[] = {
      {false, FakeResponse::Text(500, " model not loaded \n"),
       "本地转写服务返回 500: model not loaded"},
      {true, FakeResponse::Text(402, "no balance"),
       "云端转写失败（HTTP 402），请检查连接、余额或素材后重试"},
      {false, FakeResponse::Text(200, R"({"segments":[{"start":0,"end":1,"text":" "}]})"),
       "本地转写服务未识别出语音内容"},
      {true, FakeResponse::Text(200, R"({"segments":[]})"),
       "转写服务未返回带时间的字幕，请检查素材是否包含语音"},
  };
  for (const Case& c : cases) {
    // The default answers on whatever path is asked for, so both the local and the cloud address
    // reach it.
    server_.SetDefault([&](const FakeRequest&) { return c.answer; });
    Client client = NewClient(server_.URL(""));
    if (c.cloud) client.model = "m";
    auto got = client.Transcribe(Context::Background(), wav_, "");
    ASSERT_FALSE(got) << c.message;
    EXPECT_EQ(got.error().Text(), c.message);
  }
}

TEST_F(TranscribeTest, LongAnswerIsCutAndFailsToDecode) {
  server_.Handle("/inference", [](const FakeRequest&) {
    // The cut falls inside the "pad" string, so its closing quote and brace are lost. Read whole,
    // this would be valid JSON with no segments and would give a different message.
    return FakeResponse::Text(200, std::string(R"({"segments":[],"pad":")") +
                                       std::string((size_t{8} << 20) + 10, 'x') + "\"}");
  });
  auto got = NewClient(server_.URL("")).Transcribe(Context::Background(), wav_, "");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Text().starts_with("转写结果解析失败")) << got.error().Text();
}

TEST_F(TranscribeTest, NotConfiguredAndUnreachable) {
  // The audio file exists, so the failure can come from the empty address alone.
  auto none = Client{}.Transcribe(Context::Background(), wav_, "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "本地转写服务未配置：请设置 ZADAVU_WHISPER_BASE_URL");

  // The connection is refused, no response head arrives, and the status the client looks at stays
  // 0.
  testing::RefusedPort gone;
  auto unreachable = NewClient(gone.URL()).Transcribe(Context::Background(), wav_, "");
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().Text(), "无法连接转写服务，请检查连接后重试");
}

}  // namespace
}  // namespace zolvex::transcription
