/*
 * Pins what a provider reply may change in a call-log row, going through the three public
 * functions on literal bodies and paths. Most tests build a row with Row, run EnrichAPICallLog
 * over a body and compare the row's fields; the id and payload helpers are also checked alone. No
 * state is shared between tests, so each case can be read and changed by itself.
 */
#include "providers/generation/transport/call_log_enrichment.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace zolvex::generation {
namespace {

// The defaults describe a poll that succeeded with HTTP 200, so a test spells out just what
// differs from that.
model::ApiCallLog Row(std::string capability, std::string path, std::string kind = "poll",
                      std::string status = "succeeded", int code = 200) {
  model::ApiCallLog row;
  row.capability = std::move(capability);
  row.path = std::move(path);
  row.request_kind = std::move(kind);
  row.status = std::move(status);
  row.status_code = code;
  return row;
}

TEST(CallLogEnrichmentTest, ProviderRequestIDFromPath) {
  struct Case {
    const char* path;
    const char* id;
  };
  // The id ends at the next slash, "?" or "#", and blanks around the path are ignored. What
  // follows "videos" is taken even when it looks like a version ("v2"), while "tasks" directly
  // under "media" yields nothing in either letter case.
  for (Case c : {Case{"/v1/videos/vid_123/content", "vid_123"},
                 Case{"/api/v3/contents/generations/tasks/cgt-1?x=1", "cgt-1"},
                 Case{" /v1/videos/v2/download/ ", "v2"}, Case{"/v1/images/generations", ""},
                 Case{"/v1/media/tasks/abc", ""}, Case{"/v1/Media/Tasks/abc", ""}, Case{"/abc", ""},
                 Case{"/v1/files/abc", ""}, Case{"/tasks/x#frag", "x"}, Case{"", ""}}) {
    EXPECT_EQ(ProviderRequestIDFromPath(c.path), c.id) << c.path;
  }
}

TEST(CallLogEnrichmentTest, EventStreamPayloadsSkipDoneAndNonObjects) {
  // Three objects come out of this body: CRLF line ends are accepted, two "data:" lines of one
  // event are joined before parsing ({"b": and 2}), and the last event counts although no blank
  // line closes it. The [DONE] mark, the bare 7 and the comment line yield nothing.
  std::string body =
      "event: x\r\ndata: {\"a\":1}\r\n\r\ndata: [DONE]\n\ndata: {\"b\":\ndata: 2}\n\ndata: 7\n\n"
      ": comment\ndata: {\"c\":3}";
  auto payloads = ProviderResponsePayloads(body);
  ASSERT_EQ(payloads.size(), 3u);
  EXPECT_TRUE(payloads[0].contains("a"));
  EXPECT_TRUE(payloads[1].contains("b"));
  EXPECT_TRUE(payloads[2].contains("c"));
  EXPECT_TRUE(ProviderResponsePayloads("").empty());
  EXPECT_EQ(ProviderResponsePayloads(R"({"one":1})").size(), 1u);
}

TEST(CallLogEnrichmentTest, UsageFromEveryShape) {
  struct Case {
    std::string name;
    model::ApiCallLog row;
    std::string body;
    int64_t in, out, cached;
    bool available;
  };
  // The nested case shows the fallbacks: 7.9 is cut to 7, the string "x" is passed over so
  // completion_tokens gives 3, and a cached count of 0 yields to the 2 found under another key. A
  // video reply with nothing but a total books it as output, 5000 here; a total of 0 leaves usage
  // unavailable.
  std::vector<Case> cases = {
      {"chat stream", Row("text", "/v1/chat/completions", "create"),
       "data: {\"choices\":[]}\n\ndata: "
       "{\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":30,\"prompt_tokens_details\":{"
       "\"cached_tokens\":4}}}\n\ndata: [DONE]\n\n",
       12, 30, 4, true},
      {"responses nested", Row("text", "/v1/responses", "create"),
       R"({"response":{"usage":{"input_tokens":7.9,"output_tokens":"x","completion_tokens":3,"input_tokens_details":{"cached_tokens":0},"prompt_cache_hit_tokens":2}}})",
       7, 3, 2, true},
      {"gemini", Row("text", "/v1beta/models/m:generateContent", "create"),
       R"({"usageMetadata":{"promptTokenCount":5,"candidatesTokenCount":6,"cachedContentTokenCount":1}})",
       5, 6, 1, true},
      {"gemini without cache", Row("text", "/v1beta/models/m:generateContent", "create"),
       R"({"usageMetadata":{"promptTokenCount":5}})", 5, 0, 0, true},
      {"ark video total", Row("video", "/api/v3/contents/generations/tasks/cgt-1"),
       R"({"id":"cgt-1","usage":{"total_tokens":5000}})", 0, 5000, 0, true},
      {"ark video zero", Row("video", "/api/v3/contents/generations/tasks/cgt-1"),
       R"({"id":"cgt-1","usage":{"total_tokens":0}})", 0, 0, 0, false},
  };
  // Taken by mutable reference because enrichment writes into the case's own row.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnrichAPICallLog(&c.row, c.body);
    EXPECT_EQ(c.row.input_tokens, c.in);
    EXPECT_EQ(c.row.output_tokens, c.out);
    EXPECT_EQ(c.row.cached_tokens, c.cached);
    EXPECT_EQ(c.row.usage_available, c.available);
  }
}

TEST(CallLogEnrichmentTest, StatusIdsAndMediaCount) {
  // An expired poll fails the row, which then carries the classified summary.
  model::ApiCallLog expired = Row("video", "/v1/videos/vid_9");
  // The row enters as succeeded with code 200, so the failure can come from the body's status word
  // alone; that word is stored in lower case.
  EnrichAPICallLog(&expired, R"({"id":"vid_9","status":"EXPIRED"})");
  EXPECT_EQ(expired.status, "failed");
  EXPECT_EQ(expired.provider_status, "expired");
  EXPECT_EQ(expired.provider_request_id, "vid_9");
  EXPECT_FALSE(expired.error_code.empty());
  EXPECT_FALSE(expired.error.empty());

  // A failed creation keeps its id; a failed poll takes the payload's.
  model::ApiCallLog create = Row("video", "/v1/videos", "create", "failed", 500);
  create.provider_request_id = "kept";
  EnrichAPICallLog(&create, R"({"id":"other"})");
  EXPECT_EQ(create.provider_request_id, "kept");
  model::ApiCallLog poll = Row("video", "/v1/tasks/t1", "poll", "failed", 500);
  // The payload's "other" also beats "t1", the id that the path names.
  EnrichAPICallLog(&poll, R"({"id":"other"})");
  EXPECT_EQ(poll.provider_request_id, "other");

  // Agnes's job id has a key of its own; the usual keys still come first.
  model::ApiCallLog agnes = Row("video", "/v1/videos", "create");
  EnrichAPICallLog(&agnes, R"({"video_id":"ag-1","status":"queued"})");
  EXPECT_EQ(agnes.provider_request_id, "ag-1");
  model::ApiCallLog both = Row("video", "/agnesapi?video_id=ag-1", "poll");
  // The usual key wins although the path's query repeats the video_id value.
  EnrichAPICallLog(&both, R"({"video_id":"ag-1","task_id":"t-9"})");
  EXPECT_EQ(both.provider_request_id, "t-9");

  model::ApiCallLog image = Row("image", "/v1/images/generations", "create");
  // Entries are counted, not inspected, so four empty objects make 4; with no id in body or path
  // the request id stays empty.
  EnrichAPICallLog(&image, R"({"data":[{},{},{},{}]})");
  EXPECT_EQ(image.media_count, 4);
  EXPECT_EQ(image.provider_request_id, "");

  // "data" fills missing keys only; the top-level id wins.
  model::ApiCallLog nested = Row("image", "/v1/x", "create");
  EnrichAPICallLog(&nested, R"({"data":{"task_id":"inner","status":"Queued"}})");
  EXPECT_EQ(nested.provider_request_id, "inner");
  EXPECT_EQ(nested.provider_status, "queued");
  model::ApiCallLog top = Row("image", "/v1/x", "create");
  EnrichAPICallLog(&top, R"({"task_id":"outer","data":{"task_id":"inner"}})");
  EXPECT_EQ(top.provider_request_id, "outer");

  // The generation endpoint's id under "data" wins over the top-level one.
  model::ApiCallLog gen = Row("video", "/v1/video/generations", "create");
  // Here the path decides: the top-level "req-1" would otherwise win, as "outer" does in the case
  // before.
  EnrichAPICallLog(&gen, R"({"id":"req-1","data":{"taskId":"gen-7"}})");
  EXPECT_EQ(gen.provider_request_id, "gen-7");
}

TEST(CallLogEnrichmentTest, FailureSummaryReplacesErrorFields) {
  model::ApiCallLog row = Row("image", "/v1/images/generations", "create", "failed", 401);
  // Both fields start out filled, so the test tells replacing from merely filling blanks. The
  // expectations avoid the classifier's exact wording, which may change without breaking them.
  row.error = "transport said something raw";
  row.error_code = "raw";
  EnrichAPICallLog(&row, R"({"error":{"code":"invalid_api_key","message":"bad key"}})");
  EXPECT_NE(row.error, "transport said something raw");
  EXPECT_NE(row.error_code, "raw");
  EXPECT_FALSE(row.error_code.empty());
  // A null row must be accepted; the call has nothing to check beyond returning.
  EnrichAPICallLog(nullptr, "{}");
}

}  // namespace
}  // namespace zolvex::generation
