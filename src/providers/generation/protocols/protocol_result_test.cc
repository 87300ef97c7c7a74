/*
 * Checks the finishing of results and the forms of task errors without a network. The fixture's
 * sender answers media downloads from a map of bodies and logs each address asked for, so a test
 * can tell a kept link from a fetched one. The address policy runs for real but on a resolver with
 * a fixed answer. Most expectations compare serialized JSON, so key order matters to them too.
 */
#include "providers/generation/protocols/protocol_result.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/kernel/env.h"
#include "base/kernel/json.h"
#include "providers/failure/errors.h"
#include "providers/generation/media.h"
#include "providers/generation/protocols/protocol_send_test_support.h"
#include "system/outbound/target_policy.h"

namespace zolvex::generation {
namespace {

// The length is explicit because the bytes contain NULs, at which a plain literal would end: 8
// signature bytes, 4 length bytes and 4 for the chunk name.
const std::string kPngHead("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

class ProtocolResultTest : public ::testing::Test {
 protected:
  // Each name lookup gives the same public address, so the made-up hosts pass the policy without
  // DNS. The dependencies hold plain pointers to the policy and the sender, both owned by the
  // fixture.
  ProtocolResultTest()
      : policy_(
            FixedEnv({}),
            [](const Context&,
               std::string_view) -> zolvex::Result<std::vector<outbound::IpAddress>> {
              return std::vector<outbound::IpAddress>{*outbound::IpAddress::Parse("93.184.216.34")};
            }) {
    deps_.policy = &policy_;
    deps_.transport.sender = &sender_;
    sender_.get_binary = [this](const Context&, const Config&,
                                std::string_view url) -> zolvex::Result<ProtocolReply> {
      // Logged before the lookup, so a download that ends in 404 shows up as well.
      fetched_.emplace_back(url);
      auto it = bodies_.find(std::string(url));
      if (it == bodies_.end()) return Fail(outbound::NewHTTPStatusError(404, "404 Not Found"));
      return it->second;
    };
  }

  protocol::MediaReference Image(std::string url, bool ephemeral = false) {
    protocol::MediaReference ref;
    ref.url = std::move(url);
    ref.ephemeral = ephemeral;
    return ref;
  }

  outbound::TargetPolicy policy_;
  TestProtocolSender sender_;
  ProtocolResultDeps deps_;
  std::map<std::string, ProtocolReply> bodies_;
  std::vector<std::string> fetched_;
};

TEST_F(ProtocolResultTest, ImagesByAddressOrFetched) {
  bodies_["https://cdn.test/b.png"] = {kPngHead, "application/octet-stream"};
  protocol::Result result;
  // The first address has no body in the map and would give 404 if it were fetched; its blanks
  // must be gone from the output.
  result.images = {Image(" https://cdn.test/a.png "), Image("https://cdn.test/b.png", true)};
  // The provider's index 9 has to be replaced by the real position 0, and the empty layer of the
  // second image must leave no record.
  result.images[0].metadata["layer"] = json::object{{"name", "bg"}, {"imageIndex", 9}};
  result.images[1].metadata["layer"] = json::object{};
  result.usage["tokens"] = 3;
  auto out =
      FinishProtocolResult(Context::Background(), deps_, "image", "T", &result, nullptr, {}, {});
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(fetched_, std::vector<std::string>{"https://cdn.test/b.png"});
  const json::array& images = out->at("images").as_array();
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(WriteJson(images[0]), R"({"url":"https://cdn.test/a.png","mimeType":""})");
  // The reply was typed application/octet-stream, so this type can only come from the bytes.
  EXPECT_EQ(images[1].at("mimeType").as_string(), "image/png");
  EXPECT_TRUE(images[1].at("dataUrl").as_string().starts_with("data:image/png;base64,"));
  EXPECT_EQ(WriteJson(out->at("imageLayers")), R"([{"name":"bg","imageIndex":0}])");
  EXPECT_EQ(WriteJson(out->at("usage")), R"({"tokens":3})");

  // The reply claims image/png, but the sniffed text type decides and is the one named in the
  // error.
  bodies_["https://cdn.test/page"] = {"<html><body>login</body></html>", "image/png"};
  result.images = {Image("https://cdn.test/page", true)};
  auto html =
      FinishProtocolResult(Context::Background(), deps_, "image", "T", &result, nullptr, {}, {});
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error().Text(), "图片结果无效：text/html");

  // An image link that the address policy refuses is not kept.
  result.images = {Image("http://169.254.169.254/latest")};
  EXPECT_FALSE(
      FinishProtocolResult(Context::Background(), deps_, "image", "T", &result, nullptr, {}, {}));
}

TEST_F(ProtocolResultTest, TextAudioAndMissingOutputs) {
  protocol::Result result;
  result.text = " hi ";
  // Blank reasoning must not appear in the output, while the text keeps its surrounding blanks.
  result.reasoning = "  ";
  auto text =
      FinishProtocolResult(Context::Background(), deps_, "text", "", &result, nullptr, {}, {});
  ASSERT_TRUE(text);
  EXPECT_EQ(WriteJson(*text), R"({"mode":"text","text":" hi "})");

  EXPECT_EQ(
      FinishProtocolResult(Context::Background(), deps_, "image", "", nullptr, nullptr, {}, {})
          .error()
          .Text(),
      "声明式协议已完成但没有返回结果");
  // The result holds text but no audio: text does not stand in for a missing medium.
  EXPECT_EQ(
      FinishProtocolResult(Context::Background(), deps_, "audio", "", &result, nullptr, {}, {})
          .error()
          .Text(),
      "声明式协议已完成但没有返回媒体地址");
  EXPECT_EQ(
      FinishProtocolResult(Context::Background(), deps_, "music", "", &result, nullptr, {}, {})
          .error()
          .Text(),
      "声明式协议不支持生成模式 music");

  protocol::MediaReference wav;
  // Again an explicit length, because the size field consists of NULs.
  wav.data_url = DataURL("application/octet-stream", std::string("RIFF\0\0\0\0WAVEfmt ", 16));
  result.audios = {wav};
  Config config;
  config.audio_format = "wav";
  auto audio =
      FinishProtocolResult(Context::Background(), deps_, "audio", "", &result, nullptr, config, {});
  ASSERT_TRUE(audio) << audio.error().Text();
  // The sniffed type comes before the one derived from the requested "wav", which would have been
  // audio/wav.
  EXPECT_EQ(audio->at("audio").at("mimeType").as_string(), "audio/wave");
  config.audio_format = "mp3";
  // The declared audio/mpeg becomes the candidate, and bytes starting with RIFF have neither an
  // ID3 tag nor a frame sync.
  result.audios[0].data_url = DataURL("audio/mpeg", "RIFF\0\0\0\0WAVEfmt ");
  EXPECT_FALSE(FinishProtocolResult(Context::Background(), deps_, "audio", "", &result, nullptr,
                                    config, {}));
}

TEST(ProtocolResultErrorTest, Forms) {
  Error plain = ProtocolResultError("  ", "T");
  EXPECT_EQ(plain.Text(), "声明式协议任务失败（任务 T）：上游返回失败状态");
  EXPECT_EQ(ProtocolResultError(" boom ", "").Text(), "boom");

  // The error sits under "data" and has only a code, so the other fields and the request id come
  // out as empty strings.
  Error object = ProtocolResultError("", "T", R"({"data":{"error":{"code":"X"}}})");
  const auto* payload = object.As<failure::PayloadError>();
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(
      payload->Raw(),
      R"({"error":{"code":"X","message":"","param":"","type":""},"request_id":"","task_id":"T"})");

  // There is no error object, so the business failure path runs: the number 1001 becomes a string,
  // the empty "msg" gives way to the caller's message, and the task id is taken from the body
  // because the caller has none.
  Error business = ProtocolResultError("failed upstream", "",
                                       R"({"requestId":"r1","code":1001,"msg":"","task_id":"k"})");
  const auto* detail = business.As<failure::PayloadError>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(
      detail->Raw(),
      R"({"error":{"code":"1001","message":"failed upstream"},"request_id":"r1","task_id":"k"})");
}

}  // namespace
}  // namespace zolvex::generation
