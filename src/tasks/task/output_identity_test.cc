#include "tasks/task/output_identity.h"

#include <gtest/gtest.h>

namespace zolvex::task {
namespace {

// The expected ids were computed outside this code (sha256 of the spelled
// out strings), so a change to any formula shows here.
TEST(OutputIdentityTest, StableIdsHashTheDocumentedStrings) {
  const std::string t = " task-0001\t";  // ids are trimmed before hashing
  EXPECT_EQ(MaterializeEffectKey(t, 0), "materialize:task-0001:0");
  EXPECT_EQ(MaterializedAssetID(t, 0),
            "generation_a1d8cb2220c6c88e4c93bfa08a520defad3b6f28dcc7c45151a84c5a5e6e63fd");
  EXPECT_EQ(MaterializedAssetID(t, 1),
            "generation_e099a7e4c7a47e463692ff92a23203e565ab7cee56ffa6781a7ccc3ce14f9d6f");
  EXPECT_EQ(MaterializedAssetID(t, 0).size(), 75u);
  // Output 0 hashes "version:<task>" alone; later outputs add the index.
  EXPECT_EQ(OutputVersionID(t, 0), "ec0f591da3387fba5340db0870b23f3b");
  EXPECT_EQ(OutputVersionID(t, 2), "d29004778d751a51a07b00c62df7c4b3");
  EXPECT_EQ(OutputResultID(t, 3), "1bd49043f4fa58e57b06688d28217795");
  EXPECT_EQ(OutputRepresentationID(t, -1), "8bab37fbc2902cf6196925495f4ed175");
}

TEST(OutputIdentityTest, EffectKeysTrimEveryIdAndKeepTheIndexSign) {
  EXPECT_EQ(AttachNodeEffectKey(" t1 ", " node-a ", 4), "attach-node:t1:node-a:4");
  EXPECT_EQ(AttachMessageEffectKey("t1", " m 1 ", -2), "attach-message:t1:m 1:-2");
  EXPECT_EQ(MaterializeEffectKey("t1", -7), "materialize:t1:-7");
  EXPECT_EQ(StableEntityID({"a", "b"}), StableEntityID({"a:b"}));
  EXPECT_EQ(StableEntityID({"a", "b"}).size(), 32u);
}

}  // namespace
}  // namespace zolvex::task
