/*
 * Checks that a canvas document edited in place returns to its parsed state through NodeOriginals,
 * and that Keep and Restore answer false when they cannot do their part. The round trip keeps each
 * node just before the canvas's own field edit changes it, restores, and compares with a copy;
 * keeping after the edit would save the edited node.
 */
#include "agents/ops/node_configure_ops.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/kernel/json.h"
#include "workbench/canvas/graph_edits.h"

namespace zolvex::ops {
namespace {

// Edited in place through the canvas's own node edit and then put back, a
// document is the one parsed before, to the byte of its writing.
TEST(NodeOriginalsTest, PutsBackTheDocumentAsItWasParsed) {
  struct Case {
    std::string name;
    std::string doc;
    std::vector<std::string> edited;  // in edit order
  };
  // In the last case the kept list holds c as parsed, a as parsed, then c after its first edit.
  // Restoring from the end puts the edited c back first and the parsed c over it; the opposite
  // order would leave c edited.
  const std::vector<Case> cases = {
      {"one node of several",
       R"({"revision":3,"nodes":[{"id":"a","type":"text","title":"甲"},)"
       R"({"id":"b","type":"image","metadata":{"prompt":"雨","count":2.5}}],"connections":[]})",
       {"b"}},
      {"a node without metadata gains it while edited",
       R"({"revision":1,"nodes":[{"id":"a","type":"text"}],"viewport":{"x":0}})",
       {"a"}},
      {"the first of two nodes with one id",
       R"({"nodes":[{"id":"d","title":"一"},{"id":"x"},{"id":"d","title":"二"}]})",
       {"d"}},
      {"several nodes, one of them twice",
       R"({"nodes":[{"id":"a","metadata":{"pluginData":{"k":1}}},{"id":"b"},{"id":"c"}]})",
       {"c", "a", "c"}},
  };
  const boost::json::object patch{{"title", "改"}, {"pluginData", {{"k", 2}, {"n", "新"}}}};
  for (const Case& c : cases) {
    auto doc = ParseJsonObject(c.doc);
    ASSERT_TRUE(doc) << c.name;
    // A full copy, since the edits below change *doc itself.
    const boost::json::object parsed = *doc;
    NodeOriginals originals;
    for (const std::string& id : c.edited) {
      ASSERT_TRUE(originals.Keep(*doc, id)) << c.name;
      ASSERT_TRUE(canvas::ApplyZadavuNodeFieldsPatch(*doc, id, patch, TimePoint{})) << c.name;
    }
    // Without this, edits that changed nothing would let the comparisons after Restore pass.
    ASSERT_FALSE(JsonDeepEqual(*doc, parsed)) << c.name;
    ASSERT_TRUE(originals.Restore(*doc)) << c.name;
    EXPECT_TRUE(JsonDeepEqual(*doc, parsed)) << c.name;
    EXPECT_EQ(WriteJson(*doc), WriteJson(parsed)) << c.name;
  }
}

TEST(NodeOriginalsTest, RefusesWhatItCannotPutBack) {
  NodeOriginals originals;
  // "nodes" is an object here, not a list, so Keep finds nothing even though a node carries the
  // id.
  auto no_list = ParseJsonObject(R"({"nodes":{"a":{"id":"a"}}})");
  EXPECT_FALSE(originals.Keep(*no_list, "a"));
  auto doc = ParseJsonObject(R"({"nodes":[{"id":"a"},{"id":"b"}]})");
  EXPECT_FALSE(originals.Keep(*doc, "zz"));
  // b is kept from index 1; once the last node is popped only index 0 remains, so its place is
  // gone.
  ASSERT_TRUE(originals.Keep(*doc, "b"));
  (*doc)["nodes"].as_array().pop_back();
  EXPECT_FALSE(originals.Restore(*doc));
}

}  // namespace
}  // namespace zolvex::ops
