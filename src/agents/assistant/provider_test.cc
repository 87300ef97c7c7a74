/*
 * Pins down which provider fields change the fingerprint and the exact bytes that are hashed. Each
 * case starts from Sample() and alters a copy, so a difference comes from the altered fields
 * alone.
 */
#include "agents/assistant/provider.h"

#include <gtest/gtest.h>

namespace zolvex::assistant {
namespace {

Provider Sample() {
  Provider p;
  p.channel_id = "ch";
  p.channel_name = "Channel";
  p.model = "m1";
  p.model_key = "ch::m1";
  p.protocol = "chat-completion";
  p.base_url = "https://api.example/v1";
  p.api_key = "sk-secret";
  p.context_window = 128000;
  p.max_tokens = 4096;
  return p;
}

TEST(FingerprintTest, FollowsTheJoinedFieldsWithTheKeyDigest) {
  Provider p = Sample();
  // Spelled out by hand so that a change of field order or separator in Fingerprint fails here,
  // even though such a change would still give distinct values.
  std::string joined = std::string("ch") + '\0' + "m1" + '\0' + "https://api.example/v1" + '\0' +
                       "chat-completion" + '\0' + DigestHex("sk-secret") + '\0' + "128000" + '\0' +
                       "4096";
  EXPECT_EQ(Fingerprint(p), DigestHex(joined));
  EXPECT_EQ(Fingerprint(p).size(), 64u);
  EXPECT_EQ(Fingerprint(p).find("sk-secret"), std::string::npos);
}

TEST(FingerprintTest, NameAndKeyOfTheModelDoNotCountButEveryAddressingFieldDoes) {
  const std::string base = Fingerprint(Sample());
  Provider renamed = Sample();
  renamed.channel_name = "Other";
  renamed.model_key = "other::m1";
  EXPECT_EQ(Fingerprint(renamed), base);

  std::vector<void (*)(Provider&)> changes = {
      [](Provider& p) { p.api_key = "sk-other"; },
      [](Provider& p) { p.channel_id = "ch2"; },
      [](Provider& p) { p.model = "m2"; },
      [](Provider& p) { p.base_url = "https://api.example"; },
      [](Provider& p) { p.protocol = "responses"; },
      [](Provider& p) { p.context_window = 1; },
      [](Provider& p) { p.max_tokens = 1; },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    Provider p = Sample();
    changes[i](p);
    // The index printed on failure tells which entry of the list had no effect.
    EXPECT_NE(Fingerprint(p), base) << i;
  }
  // An empty field still holds its place: moving text across a separator
  // changes the value.
  Provider a = Sample(), b = Sample();
  // Here a joins as NUL, "chm1", NUL and b as "chm1", NUL, NUL; without separators both would
  // begin with the same "chm1".
  a.channel_id = "";
  a.model = "chm1";
  b.channel_id = "chm1";
  b.model = "";
  EXPECT_NE(Fingerprint(a), Fingerprint(b));
}

}  // namespace
}  // namespace zolvex::assistant
