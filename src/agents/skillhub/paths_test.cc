#include "agents/skillhub/paths.h"

#include <gtest/gtest.h>

namespace zolvex::skillhub {
namespace {

TEST(SkillPathsTest, DigestIsLowerHex) {
  EXPECT_EQ(Digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(SkillPathsTest, SafeFilePath) {
  for (const char* ok : {"scripts/run.py", "COM0.txt", "LPT10", "CONSOLE.md", "a/b c/d.txt"}) {
    EXPECT_TRUE(SafeFilePath(ok)) << ok;
  }
  std::string long_path(513, 'a');
  for (std::string bad :
       {std::string("./a"),        std::string("a//b"),    std::string("a/"),
        std::string("a/../b"),     std::string("/a"),      std::string("c:/a"),
        std::string("a\\b"),       std::string(".git/x"),  std::string("a/.hidden"),
        std::string("con"),        std::string("aux.txt"), std::string("x/COM1/y"),
        std::string("lpt9.log"),   std::string("a./b"),    std::string("a /b"),
        std::string("__MACOSX/x"), std::string("a?b"),     long_path,
        std::string(""),           std::string("\xff")}) {
    EXPECT_FALSE(SafeFilePath(bad)) << bad;
  }
}

TEST(SkillPathsTest, DataFilePath) {
  EXPECT_TRUE(DataFilePath("docs/guide.md"));
  for (const char* bad : {"Credentials.JSON", "keys/server.PEM", "a/b.Key", "x/.env.local",
                          "Node_Modules/x.js", "my_private_key.txt"}) {
    EXPECT_FALSE(DataFilePath(bad)) << bad;
  }
}

TEST(SkillPathsTest, ContainsPrivateData) {
  std::string token = std::string(kPublishTokenPrefix);
  EXPECT_TRUE(ContainsPrivateData("x " + token + std::string(20, 'a')));
  EXPECT_FALSE(ContainsPrivateData("x " + token + std::string(19, 'a')));
  EXPECT_TRUE(ContainsPrivateData("-----BEGIN PRIVATE KEY-----"));
  EXPECT_TRUE(ContainsPrivateData("-----BEGIN RSA PRIVATE KEY-----"));
  EXPECT_FALSE(ContainsPrivateData("-----BEGIN PUBLIC KEY-----\n-----BEGIN CERTIFICATE-----"));
  EXPECT_FALSE(ContainsPrivateData(R"({"deviceCode":"x"})"));
  EXPECT_TRUE(ContainsPrivateData(R"({"deviceCode":"x","market":1})"));
}

}  // namespace
}  // namespace zolvex::skillhub
