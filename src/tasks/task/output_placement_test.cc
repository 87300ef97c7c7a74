/*
 * Checks output placement on small hand-written inputs, from reading the metadata to the node
 * chosen for an index. The cases set the ways of placing an output against each other: a root with
 * generated names, a frozen list, and the input's own node.
 */
#include "tasks/task/output_placement.h"

#include <gtest/gtest.h>

namespace zolvex::task {
namespace {

// The fixed id "T9" makes generated names predictable, such as "image-output-T9-1". The type has
// to be the canvas image type, or SeedreamOutputRoot returns "" before it looks at the model or
// input.
model::Task PlacedImageTask(std::string model_name, std::string input) {
  model::Task t;
  t.id = "T9";
  t.type = "zadavu_image";
  t.model = std::move(model_name);
  t.input_json = std::move(input);
  return t;
}

// The "nodeId" at the top level is a decoy that must lose to the one in the metadata, and the
// numeric "messageId" must read as empty.
TEST(OutputPlacementTest, TargetBindingReadsOnlyMetadataStrings) {
  TargetBinding b = TargetBindingFromInput(
      R"({"nodeId":"top","metadata":{"nodeId":" n1 ","source":"zadavu","messageId":5}})");
  EXPECT_EQ(b.node_id, "n1");
  EXPECT_EQ(b.source, "zadavu");
  EXPECT_EQ(b.message_id, "");
  EXPECT_TRUE(TargetBindingFromInput("not json").Empty());
  EXPECT_TRUE(HasWorkflowOutputIntent(R"({"metadata":{"workflowStepId":"s1"}})"));
  EXPECT_TRUE(HasWorkflowOutputIntent(R"({"workflowStepId":"s1"})"));
  EXPECT_FALSE(HasWorkflowOutputIntent(R"({"workflowStepId":"  "})"));
  EXPECT_FALSE(HasWorkflowOutputIntent(""));
}

TEST(OutputPlacementTest, SeedreamTasksNameTheirOutputNodes) {
  const model::Task t =
      PlacedImageTask("volc::doubao-seedream-4-0-250828", R"({"metadata":{"nodeId":" root "}})");
  // Stops the test here on failure, since the names checked next depend on a root being found.
  ASSERT_EQ(SeedreamOutputRoot(t), "root");
  EXPECT_EQ(SeedreamOutputNodeID(0, t), "root");
  EXPECT_EQ(SeedreamOutputNodeID(1, t), "image-output-T9-1");
  EXPECT_EQ(SeedreamOutputNodeID(99, t), "image-output-T9-99");
  EXPECT_EQ(SeedreamOutputNodeID(100, t), "");
  EXPECT_EQ(SeedreamOutputNodeID(-1, t), "");
  EXPECT_EQ(OutputBinding(2, t).node_id, "image-output-T9-2");
  EXPECT_TRUE(FrozenOutputNodeIDs(t).empty());

  // One frozen entry is the root; two mean the task froze its nodes.
  EXPECT_EQ(
      SeedreamOutputRoot(PlacedImageTask(t.model, R"({"metadata":{"outputNodeIds":[" a "]}})")),
      "a");
  const model::Task frozen =
      PlacedImageTask(t.model, R"({"metadata":{"nodeId":"n","outputNodeIds":[" a ","b"]}})");
  EXPECT_EQ(SeedreamOutputRoot(frozen), "");
  EXPECT_EQ(FrozenOutputNodeIDs(frozen), (std::vector<std::string>{" a ", "b"}));
  EXPECT_EQ(ZadavuBindNodeID(0, "n", frozen), "a");
  EXPECT_EQ(ZadavuBindNodeID(2, "n", frozen), "");
  // The model is still Seedream, but two listed nodes leave no root, so OutputBinding keeps "n"
  // for index 1 while ZadavuBindNodeID takes its node from the list.
  EXPECT_EQ(OutputBinding(1, frozen).node_id, "n");

  // Neither a Seedream model nor a count above 1, and no list: index 3 falls back to the passed
  // node, trimmed.
  const model::Task plain = PlacedImageTask("gpt-image-1", R"({"metadata":{"nodeId":"n"}})");
  EXPECT_EQ(SeedreamOutputRoot(plain), "");
  EXPECT_EQ(ZadavuBindNodeID(3, " n ", plain), "n");
}

// Any image task that asks one node for several pictures places them as a
// Seedream task does: the node takes the first, the others get nodes of
// their own. One picture, or a count that does not read, stays in place.
TEST(OutputPlacementTest, ACountAboveOnePlacesEveryPicture) {
  // An empty root stands for a task whose pictures stay in the node it was asked from.
  struct Case {
    const char* input;
    const char* root;
  };
  for (Case c : {
           Case{R"({"config":{"count":"2"},"metadata":{"nodeId":"n"}})", "n"},
           Case{R"({"config":{"count":3},"metadata":{"nodeId":"n"}})", "n"},
           Case{R"({"config":{"count":" 2 "},"metadata":{"nodeId":"n"}})", "n"},
           Case{R"({"config":{"count":"1"},"metadata":{"nodeId":"n"}})", ""},
           Case{R"({"config":{"count":"many"},"metadata":{"nodeId":"n"}})", ""},
           Case{R"({"config":{},"metadata":{"nodeId":"n"}})", ""},
       }) {
    SCOPED_TRACE(c.input);
    const model::Task t = PlacedImageTask("gpt-image-1", c.input);
    EXPECT_EQ(SeedreamOutputRoot(t), c.root);
    // The first character of the expected root tells the cases apart: with root "n", index 1 gets
    // a generated name, and with "" it keeps the input's node "n".
    EXPECT_EQ(OutputBinding(1, t).node_id, *c.root ? "image-output-T9-1" : "n");
  }
}

}  // namespace
}  // namespace zolvex::task
