/*
 * Checks the built-in guide's name, version and hash against one another, and its text for the
 * front matter and phrases it must keep.
 */
#include "agents/agentguide/agentguide.h"

#include <gtest/gtest.h>

namespace zolvex::agentguide {
namespace {

TEST(AgentGuide, VersionIsThePrefixOfTheContentHash) {
  Guide g = Current();
  EXPECT_EQ(g.name, "zolvex-canvas");
  ASSERT_EQ(g.content_hash.size(), 64u);
  EXPECT_EQ(g.content_hash, ContentHash());
  EXPECT_EQ(g.version, g.content_hash.substr(0, 12));
  EXPECT_EQ(g.content_hash.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// The topics are searched as exact substrings, so rewording the guide can fail this test even
// where the subject is still covered.
TEST(AgentGuide, OpensWithTheSkillFrontMatter) {
  const std::string& text = Text();
  EXPECT_TRUE(text.starts_with("---\nname: zolvex-canvas\ndescription: "));
  EXPECT_NE(text.find("\n---\n"), std::string::npos);
  for (const char* topic : {"operationId", "revision", "8 行", "zadavu.generation.propose",
                            "task.wait", "业务网关", "密钥"}) {
    EXPECT_NE(text.find(topic), std::string::npos) << topic;
  }
}

}  // namespace
}  // namespace zolvex::agentguide
