// A frozen request reads back byte for byte whether its body is the last
// member, as the encoder writes it, or anywhere else, as a stored text of
// another writer may have it; a body member that only looks appended is
// not cut out of the text.
#include "tasks/mediaattempt/wire_request.h"

#include <gtest/gtest.h>

#include <string>

#include "base/kernel/base64.h"
#include "base/testing/temp_dir.h"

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

// The sealed form keeps the body as bytes; a request sealed before, as
// JSON text, still opens to the same request, and a sealed value that is
// no request is told apart from one that cannot be opened.
TEST(WireRequestTest, SealedRequestsOpenInBothStoredForms) {
  testing::TempDir dir;
  const localcrypto::TaskCodec codec{dir.path().string()};
  const std::string bytes =
      std::string("\0\xff\n", 3) + R"({"prompt":"fox"})" + std::string(1 << 20, 'b');
  auto sealed = SealWireRequest(codec, Sample(bytes));
  ASSERT_TRUE(sealed) << sealed.error().Text();
  EXPECT_TRUE(sealed->starts_with(localcrypto::kSealedBytesPrefix));
  EXPECT_EQ(sealed->find("sk-x"), std::string::npos);
  EXPECT_EQ(sealed->find("bbbbbbbb"), std::string::npos);
  auto legacy = codec.Encrypt(EncodeWireRequest(Sample(bytes)));
  ASSERT_TRUE(legacy) << legacy.error().Text();
  for (const std::string* text : {&*sealed, &*legacy}) {
    auto wire = OpenWireRequest(codec, *text);
    ASSERT_TRUE(wire) << wire.error().Text();
    EXPECT_EQ(wire->body, bytes);
    EXPECT_EQ(EncodeWireRequest(*wire), EncodeWireRequest(Sample(bytes)));
  }

  const std::string_view not_a_request[] = {"not json"};
  auto garbage = codec.EncryptBytes(not_a_request);
  ASSERT_TRUE(garbage);
  auto refused = OpenWireRequest(codec, *garbage);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kErrWireRequestFormat));
  std::string cut = sealed->substr(0, sealed->size() - 1);
  auto unopened = OpenWireRequest(codec, cut);
  ASSERT_FALSE(unopened);
  EXPECT_FALSE(unopened.error().Is(kErrWireRequestFormat));
  EXPECT_TRUE(unopened.error().Is(localcrypto::kErrOpenFailed));
}

}  // namespace
}  // namespace zolvex::mediaattempt
