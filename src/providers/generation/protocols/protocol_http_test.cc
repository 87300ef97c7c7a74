#include "providers/generation/protocols/protocol_http.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/kernel/env.h"
#include "base/kernel/json.h"
#include "base/platform/multipart.h"
#include "base/platform/payload_reader.h"
#include "base/testing/fake_clock.h"
#include "base/testing/fake_http_server.h"
#include "providers/failure/errors.h"
#include "providers/generation/protocols/protocol_send_test_support.h"
#include "providers/generation/transport/loopback_test_support.h"
#include "providers/generation/transport/video_delivery.h"
#include "providers/protocol/value.h"
#include "system/outbound/client.h"

namespace zolvex::generation {
namespace {

using zolvex::testing::FakeHttpServer;
using zolvex::testing::FakeRequest;
using zolvex::testing::FakeResponse;

protocol::Value Val(std::string_view json_text) {
  return protocol::ValueFromJson(ParseJson(json_text).value(), {.numbers_as_double = false})
      .value();
}

protocol::RequestSpec Spec(std::string method, std::string path) {
  protocol::RequestSpec spec;
  spec.method = std::move(method);
  spec.path = std::move(path);
  return spec;
}

// Sends built requests to the loopback fake through the outbound client.
class ProtocolHttpTest : public ::testing::Test {
 protected:
  ProtocolHttpTest() {
    network_ = LoopbackNetwork(&ports_);
    config_.base_url = server_.URL("/api");
    config_.api_key = "sk-test";
    server_.SetDefault([](const FakeRequest&) { return FakeResponse::Text(200, "{}"); });
    transport_.clock = &clock_;
    sender_.send = LoopbackProtocolSend(network_.get());
  }

  outbound::OwnPorts ports_;
  FakeHttpServer server_;
  std::unique_ptr<outbound::Network> network_;
  zolvex::testing::FakeClock clock_;
  Config config_;
  TestProtocolSender sender_;
  ProtocolTransport transport_{.sender = &sender_};
};

TEST(ProtocolFormTest, ValuesAndFormBodies) {
  struct Case {
    std::string value;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"null", {}},
      {"[1,[true,\"x\"],null]", {"1", "true", "x"}},
      {"3.0", {"3"}},
      {"0.25", {"0.25"}},
      {"1e21", {"1000000000000000000000"}},
      {"{\"k\":[1]}", {"{\"k\":[1]}"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ProtocolFormValues(Val(c.value)), c.want) << c.value;

  protocol::RequestSpec spec = Spec("POST", "/x");
  spec.content_type = "application/x-www-form-urlencoded; charset=utf-8";
  spec.body = Val(R"({"b":[1,true],"a":"x y"})");
  auto body = ProtocolRequestBody(Context::Background(), {}, {}, spec);
  ASSERT_TRUE(body) << body.error().Text();
  EXPECT_EQ(body->bytes, "a=x+y&b=1&b=true");
  EXPECT_EQ(body->content_type, "application/x-www-form-urlencoded");
}

TEST(ProtocolFormTest, BodyKinds) {
  struct Case {
    std::string name;
    std::string content_type;
    std::optional<std::string> body;  // JSON of the spec body
    std::string want_bytes;
    std::string want_type;  // "error: ..." for a failure
  };
  const std::vector<Case> cases = {
      {"no body whatever the type", "text/plain", std::nullopt, "", ""},
      {"unsupported type with a body", "text/plain", "\"x\"", "",
       "error: 声明式协议暂不支持 text/plain 请求体"},
      {"json type in any case", "Application/JSON; charset=utf-8", R"({"a":1})", R"({"a":1})",
       "application/json"},
      {"no type is json", "", "[1]", "[1]", "application/json"},
      {"octet text", "application/octet-stream", "\"raw\"", "raw", "application/octet-stream"},
      {"octet data url", "application/octet-stream", "\"data:image/png;base64,aGk=\"", "hi",
       "image/png"},
      {"octet object", "application/octet-stream", "{}", "",
       "error: 二进制协议请求体必须是字节或字符串"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    protocol::RequestSpec spec = Spec("POST", "/x");
    spec.content_type = c.content_type;
    if (c.body) spec.body = Val(*c.body);
    auto body = ProtocolRequestBody(Context::Background(), {}, {}, spec);
    if (c.want_type.starts_with("error: ")) {
      ASSERT_FALSE(body);
      EXPECT_EQ("error: " + body.error().Text(), c.want_type);
      continue;
    }
    ASSERT_TRUE(body) << body.error().Text();
    EXPECT_EQ(body->present, c.body.has_value());
    EXPECT_EQ(body->bytes, c.want_bytes);
    EXPECT_EQ(body->content_type, c.want_type);
  }
}

TEST(ProtocolFormTest, SafeFilenames) {
  EXPECT_EQ(SafeProtocolFilename(R"( C:\Users\me\"clip.mp4" )"), "clip.mp4");
  EXPECT_EQ(SafeProtocolFilename("a/b/c.png"), "c.png");
  EXPECT_EQ(SafeProtocolFilename("\x01\x02\x7f"), "upload.bin");
  EXPECT_EQ(SafeProtocolFilename(""), "upload.bin");
}

TEST_F(ProtocolHttpTest, ArkVideoBodiesAreCappedAt64MiB) {
  config_.interface_type = "volcengine-ark-video";
  protocol::RequestSpec spec = Spec("POST", "/tasks");
  // A JSON string of n characters is n + 2 bytes of text.
  spec.body = protocol::Value::Text(std::string(kArkVideoBodyLimit + 1 - 2, 'a'));
  auto refused = ExecuteProtocolRequest(Context::Background(), transport_, config_, spec);
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().Text(),
      "本次请求准备失败：video request body exceeds the 64 MiB request limit; use public media "
      "URLs instead of inline base64");
  EXPECT_NE(refused.error().As<failure::RequestPreparationError>(), nullptr);
  EXPECT_EQ(server_.RequestCount(), 0u);

  spec.body = protocol::Value::Text(std::string(kArkVideoBodyLimit - 2, 'a'));
  ASSERT_TRUE(ExecuteProtocolRequest(Context::Background(), transport_, config_, spec));
  ASSERT_EQ(server_.RequestCount(), 1u);
  EXPECT_EQ(server_.Requests()[0].body.size(), kArkVideoBodyLimit);

  config_.interface_type = "kling-video";
  spec.body = protocol::Value::Text(std::string(kArkVideoBodyLimit + 10, 'a'));
  auto body = ProtocolRequestBody(Context::Background(), transport_, config_, spec);
  EXPECT_TRUE(body);
}

TEST_F(ProtocolHttpTest, MultipartWithDeclaredTypeStaysParsable) {
  protocol::RequestSpec spec = Spec("post", "/upload");
  spec.content_type = "multipart/form-data";
  spec.headers = {{"content-type", "multipart/form-data"}, {"x-extra", "1"}};
  spec.body = Val(R"({"z":"last","a":["1","2"]})");
  protocol::RequestFilePart file;
  file.name = "file";
  file.filename = "dir/clip \"1\".png";
  file.reference.data_url = "data:image/png;base64,iVBORw0KGgo=";
  spec.files = {file};
  ASSERT_TRUE(ExecuteProtocolRequest(Context::Background(), transport_, config_, spec));
  ASSERT_EQ(server_.RequestCount(), 1u);
  FakeRequest got = server_.Requests()[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.path, "/api/v1/upload");
  EXPECT_EQ(got.Header("X-Extra"), "1");
  EXPECT_EQ(got.Header("Authorization"), "Bearer sk-test");
  std::string type = got.Header("Content-Type");
  size_t at = type.find("boundary=");
  ASSERT_NE(at, std::string::npos) << type;
  platform::StringPayloadReader source(got.body);
  platform::MultipartReader reader(source, type.substr(at + 9));
  std::vector<std::pair<std::string, std::string>> fields;
  for (;;) {
    auto part = reader.NextPart();
    ASSERT_TRUE(part) << part.error().Text();
    if (!*part) break;
    std::string content(64, '\0');
    auto n = reader.ReadPart(content.data(), content.size());
    ASSERT_TRUE(n);
    content.resize(*n);
    fields.emplace_back(
        (*part)->FormName() + "|" + (*part)->FileName() + "|" + (*part)->Header("content-type"),
        content);
  }
  ASSERT_EQ(fields.size(), 4u);
  EXPECT_EQ(fields[0], std::make_pair(std::string("a||"), std::string("1")));
  EXPECT_EQ(fields[1], std::make_pair(std::string("a||"), std::string("2")));
  EXPECT_EQ(fields[2], std::make_pair(std::string("z||"), std::string("last")));
  EXPECT_EQ(fields[3].first, "file|clip 1.png|image/png");
  EXPECT_EQ(fields[3].second, std::string("\x89PNG\r\n\x1a\n", 8));
}

TEST_F(ProtocolHttpTest, UnreadableFilePartAbortsTheRequest) {
  protocol::RequestSpec spec = Spec("POST", "/upload");
  spec.content_type = "multipart/form-data";
  protocol::RequestFilePart file;
  file.name = "image";
  spec.files = {file};
  auto result = ExecuteProtocolRequest(Context::Background(), transport_, config_, spec);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(),
            "本次请求准备失败：读取 multipart 文件 image "
            "失败：声明式协议媒体结果下载失败：声明式协议媒体结果地址为空");
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(ProtocolHttpTest, SpecAndChannelHeadersAndAuth) {
  config_.headers = {{"X-Channel", "c"}};
  protocol::RequestSpec spec = Spec("GET", "/video.mp4");
  spec.headers = {{"x-spec", "s"}};
  spec.auth.type = "bearer";
  ASSERT_TRUE(ExecuteProtocolBinaryRequestWithConsumer(Context::Background(), transport_, nullptr,
                                                       config_, spec));
  FakeRequest own = server_.Requests().back();
  EXPECT_EQ(own.Header("X-Spec"), "s");
  EXPECT_EQ(own.Header("X-Channel"), "c");
  EXPECT_FALSE(own.HasHeader("Content-Type"));
  EXPECT_FALSE(own.Header("Authorization").empty());
}

TEST_F(ProtocolHttpTest, StreamingCallsAskForEventStreams) {
  protocol::RequestSpec spec = Spec("POST", "/chat");
  spec.headers = {{"Accept", "application/json"}};
  spec.body = Val("{}");
  StreamChunkConsumer consumer = [](std::string_view, std::string_view) {};
  ASSERT_TRUE(ExecuteProtocolBinaryRequestWithConsumer(Context::Background(), transport_, &consumer,
                                                       config_, spec));
  EXPECT_EQ(server_.Requests().back().Header("Accept"), "text/event-stream");
}

TEST_F(ProtocolHttpTest, MediaDownloadsRetryOnTheClock) {
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  sender_.get_binary = [&](const Context&, const Config&,
                           std::string_view) -> zolvex::Result<ProtocolReply> {
    std::lock_guard lock(mu);
    ++calls;
    cv.notify_all();
    if (calls < 3) return Fail("read: connection reset by peer");
    return ProtocolReply{"GIF89a...", ""};
  };
  auto wait_calls = [&](int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return calls >= n; });
  };
  protocol::MediaReference ref;
  ref.url = " https://cdn.test/a.gif ";
  std::optional<zolvex::Result<ProtocolMedia>> result;
  auto start = clock_.Now();
  std::thread worker(
      [&] { result = ProtocolMediaBytes(Context::Background(), transport_, config_, ref); });
  ASSERT_TRUE(wait_calls(1));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(std::chrono::milliseconds(999));
  EXPECT_EQ(clock_.Sleepers(), 1);  // the first wait is a full second
  clock_.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(wait_calls(2));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(std::chrono::seconds(2));
  worker.join();
  ASSERT_TRUE(*result) << result->error().Text();
  EXPECT_EQ(calls, 3);
  EXPECT_EQ((*result)->mime_type, "image/gif");
  EXPECT_EQ(clock_.Now() - start, std::chrono::seconds(3));

  // A status error is not retried.
  calls = 0;
  sender_.get_binary = [&](const Context&, const Config&,
                           std::string_view) -> zolvex::Result<ProtocolReply> {
    ++calls;
    return Fail(outbound::NewHTTPStatusError(503, "503 Service Unavailable"));
  };
  auto failed = ProtocolMediaBytes(Context::Background(), transport_, config_, ref);
  ASSERT_FALSE(failed);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(failed.error().Text().starts_with("声明式协议媒体结果下载失败："));
}

TEST(ProtocolMediaTest, RetryableErrors) {
  EXPECT_TRUE(RetryableProtocolMediaDownload(Error::New("net/http: TLS handshake timeout")));
  EXPECT_TRUE(RetryableProtocolMediaDownload(Error::New("write: broken pipe")));
  EXPECT_FALSE(RetryableProtocolMediaDownload(kErrCanceled));
  EXPECT_FALSE(RetryableProtocolMediaDownload(Error::Wrap("x", kErrDeadlineExceeded)));
  EXPECT_FALSE(RetryableProtocolMediaDownload(Error::New("unsupported format")));
}

}  // namespace
}  // namespace zolvex::generation
