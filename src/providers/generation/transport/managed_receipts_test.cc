/*
 * These tests feed literal JSON and hand-made headers to the settlement and job id readers and
 * compare the exact text that comes back. They pin the precedence between levels and sources, and
 * that input of the wrong shape gives absent values. The video cases go through the byte-level
 * entry point, while the image cases parse their bodies first.
 */
#include "providers/generation/transport/managed_receipts.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <optional>
#include <string>

namespace zolvex::generation {
namespace {

TEST(ManagedReceiptsTest, VideoSettlementWalksNestedData) {
  // The number 7 is no text, so the walk goes on to " settled " and trims it; "x" one level deeper
  // comes too late. The deadline is first met at the third level, where the empty text counts as
  // found.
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
  // With both headers and a body id present, X-Image-Job-Id wins.
  outbound::Headers both = location;
  both.Set("X-Image-Job-Id", " hdr ");
  EXPECT_EQ(ExtractZolvexImageJobID(&both, R"({"task_id":"t"})"), "hdr");
  // The top level is searched before "data" although "data" stands first in the text. In the next
  // case the blank task_id is skipped, so the search reaches "j".
  EXPECT_EQ(ExtractZolvexImageJobID(nullptr, R"({"data":{"job_id":"j"},"task_id":"t"})"), "t");
  EXPECT_EQ(ExtractZolvexImageJobID(nullptr, R"({"data":{"job_id":"j"},"task_id":" "})"), "j");
  EXPECT_EQ(ExtractZolvexImageJobID(nullptr, R"({"error":{"task_id":"e"}})"), "e");
  EXPECT_EQ(ExtractZolvexImageJobID(nullptr, R"({"id":"x"})"), "");
  EXPECT_EQ(ExtractZolvexImageJobID(nullptr, "not json"), "");
}

TEST(ManagedReceiptsTest, ImageSettlementWalksNestedDataAndSkipsOtherTypes) {
  struct Case {
    const char* body;
    std::optional<std::string> billing;
    std::optional<std::string> deadline;
  };
  const Case cases[] = {
      {R"({"billing_state":"reserved","reconcile_deadline":"2027-01-04T00:00:00Z"})", "reserved",
       "2027-01-04T00:00:00Z"},
      // The outer level wins; a deeper level fills only what is missing.
      {R"({"billing_state":" Settled ","data":{"billing_state":"reserved","reconcile_deadline":"d"}})",
       " Settled ", "d"},
      {R"({"data":{"data":{"billing_state":"refunded"}}})", "refunded", std::nullopt},
      // Numbers and nulls are no state; the text further down is.
      {R"({"billing_state":7,"reconcile_deadline":null,"data":{"billing_state":"precharged"}})",
       "precharged", std::nullopt},
      // A "data" that is not an object ends the walk.
      {R"({"data":[{"billing_state":"reserved"}]})", std::nullopt, std::nullopt},
      {R"({"reconcile_deadline":""})", std::nullopt, ""},
      {R"({})", std::nullopt, std::nullopt},
  };
  // Each body must be a valid JSON object, since parse and as_object throw on anything else.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const ZolvexImageSettlement s =
        ExtractZolvexImageSettlement(boost::json::parse(c.body).as_object());
    EXPECT_EQ(s.billing_state, c.billing);
    EXPECT_EQ(s.reconcile_deadline, c.deadline);
    EXPECT_EQ(s.found(), c.billing.has_value());
  }
}

}  // namespace
}  // namespace zolvex::generation
