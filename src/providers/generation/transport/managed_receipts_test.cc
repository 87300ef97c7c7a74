#include "providers/generation/transport/managed_receipts.h"

#include <gtest/gtest.h>

namespace zolvex::generation {
namespace {

TEST(ManagedReceiptsTest, VideoSettlementWalksNestedData) {
  auto s = ExtractZolvexVideoSettlementBytes(
      R"({"usage_state":7,"data":{"usage_state":" settled ","data":{"usage_state":"x","reconcile_deadline":""}}})");
  EXPECT_EQ(s.usage_state, "settled");
  EXPECT_EQ(s.reconcile_deadline, "");
  auto none = ExtractZolvexVideoSettlementBytes(R"({"data":[{"usage_state":"x"}]})");
  EXPECT_FALSE(none.usage_state);
  EXPECT_FALSE(none.reconcile_deadline);
  EXPECT_FALSE(ExtractZolvexVideoSettlementBytes("").usage_state);
  EXPECT_FALSE(ExtractZolvexVideoSettlementBytes("[1]").usage_state);
}

TEST(ManagedReceiptsTest, ImageJobIDFromHeadersAndBody) {
  outbound::Headers location;
  location.Set("Location", "/v1/images/jobs/abc?x=1");
  EXPECT_EQ(ExtractZolvexImageJobID(&location, ""), "abc");
  outbound::Headers both = location;
  both.Set("X-Image-Job-Id", " hdr ");
  EXPECT_EQ(ExtractZolvexImageJobID(&both, R"({"task_id":"t"})"), "hdr");
  EXPECT_EQ(ExtractZolvexImageJobID(nullptr, R"({"data":{"job_id":"j"},"task_id":"t"})"), "t");
  EXPECT_EQ(ExtractZolvexImageJobID(nullptr, R"({"data":{"job_id":"j"},"task_id":" "})"), "j");
  EXPECT_EQ(ExtractZolvexImageJobID(nullptr, R"({"error":{"task_id":"e"}})"), "e");
  EXPECT_EQ(ExtractZolvexImageJobID(nullptr, R"({"id":"x"})"), "");
  EXPECT_EQ(ExtractZolvexImageJobID(nullptr, "not json"), "");
}

}  // namespace
}  // namespace zolvex::generation
