// A frozen request reads back byte for byte whether its body is the last
// member, as the encoder writes it, or anywhere else, as a stored text of
// another writer may have it; a body member that only looks appended is
// not cut out of the text.
#include "mediaattempt/wire_request.h"

#include <gtest/gtest.h>

#include <string>

#include "kernel/base64.h"

namespace zolvex::mediaattempt {
namespace {

WireRequest Sample(std::string body) {
  WireRequest w;
  w.channel_id = "c1";
  w.url = "https://127.0.0.1:8443/v1/images/generations";
  w.header = {{"Authorization", {"Bearer sk-x"}}, {"Idempotency-Key", {"k-1"}}};
  w.body = std::move(body);
  w.replay_protocol = "idempotency-key-v1";
  return w;
}

TEST(WireRequestTest, EveryStoredLayoutDecodesToTheSameRequest) {
  const std::string bytes = std::string("{\"prompt\":\"fox\"}") + std::string(1, '\0') + "\xff";
  const std::string b64 = Base64Encode(bytes);
  const std::string padded = b64 + std::string((4 - b64.size() % 4) % 4, '=');
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"as encoded", EncodeWireRequest(Sample(bytes))},
      {"body first",
       R"({"Body":")" + padded +
           R"(","ChannelID":"c1","URL":"https://127.0.0.1:8443/v1/images/generations",)"
           R"("Header":{"Authorization":["Bearer sk-x"],"Idempotency-Key":["k-1"]},)"
           R"("ReplayProtocol":"idempotency-key-v1","MediaType":""})"},
      // The last member's value holds what the body member looks like,
      // escaped as JSON escapes it: the text is parsed whole.
      {"look-alike after the body",
       R"({"ChannelID":"c1","URL":"https://127.0.0.1:8443/v1/images/generations",)"
       R"("Header":{"Authorization":["Bearer sk-x"],"Idempotency-Key":["k-1"]},)"
       R"("ReplayProtocol":"idempotency-key-v1","Body":")" +
           padded + R"(","MediaType":",\"Body\":\"QUFB\"}"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto wire = DecodeWireRequest(c.text);
    ASSERT_TRUE(wire) << wire.error().Text();
    EXPECT_EQ(wire->body, bytes);
    EXPECT_EQ(wire->channel_id, "c1");
    EXPECT_EQ(wire->url, "https://127.0.0.1:8443/v1/images/generations");
    EXPECT_EQ(wire->replay_protocol, "idempotency-key-v1");
    EXPECT_EQ(wire->Headers().Get("Idempotency-Key"), "k-1");
    EXPECT_EQ(wire->Headers().Get("Authorization"), "Bearer sk-x");
  }
}

TEST(WireRequestTest, ABodyThatIsNotBase64IsRefused) {
  std::string text = EncodeWireRequest(Sample("abc"));
  text.insert(text.size() - 2, "*");
  EXPECT_FALSE(DecodeWireRequest(text));
}

}  // namespace
}  // namespace zolvex::mediaattempt
