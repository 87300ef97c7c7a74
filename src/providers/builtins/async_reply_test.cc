/*
 * Feeds literal reply bodies to the create and poll parsers and compares status, message, ids and
 * media with expected values. Two tables cover the parsers directly, and further tests go through
 * the "minimax-video" and "newapi" adapters to show that they give the same outcomes. Reply
 * decodes each table body first, so a row exercises the decoder as well.
 */
#include "providers/builtins/async_reply.h"

#include <gtest/gtest.h>

#include "providers/builtins/test_requests.h"
#include "providers/protocol/reply.h"

namespace zolvex::builtins {
namespace {

json::object Reply(std::string_view body) {
  auto decoded = protocol::DecodeObject(body);
  EXPECT_TRUE(decoded) << body;
  // The decoder yields a result around an optional object, hence the two dereferences. A failed
  // decode is recorded by the line above, and the test goes on with an empty object.
  return decoded && decoded->has_value() ? **decoded : json::object();
}

TEST(AsyncReplyTest, CreateReplies) {
  struct Case {
    const char* body;
    const char* id;  // "" when the parse must fail
    const char* status;
  };
  // In the second row "done" in "task" replaces "RUNNING", while the id stays "t1" because "task"
  // has none. In the third, "data" is read last and supplies "low", but has no status, so "queued"
  // from "task" still gives pending. The number 5 is not a text id and fails.
  const Case cases[] = {
      {R"({"data":{"task_id":"d1"}})", "d1", "pending"},
      {R"({"id":"t1","status":"RUNNING","task":{"state":"done"}})", "t1", "succeeded"},
      {R"({"id":"top","task":{"id":"mid","status":"queued"},"data":{"taskId":"low"}})", "low",
       "pending"},
      {R"({"request_id":" r1 ","status":"whatever"})", "r1", "pending"},
      {R"({"id":5})", "", ""},
  };
  for (const Case& c : cases) {
    auto r = ParseAsyncCreate(Reply(c.body));
    if (*c.id == '\0') {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().Text(), "async response has no task id");
      continue;
    }
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(r->task_id, c.id) << c.body;
    EXPECT_EQ(r->status, c.status) << c.body;
  }
}

TEST(AsyncReplyTest, MediaPollReplies) {
  struct Case {
    const char* body;
    const char* kind;
    const char* status;
    const char* message;
    std::vector<std::string> media;  // URL or data URL of each
    // Tells a missing result from one with empty lists: a failed poll expects true with no media,
    // a success without media expects false.
    bool result;
  };
  // The "sleepy" row keeps the outer "running", hence processing. The first row has neither a
  // status nor an error and is processing too, while an error text alone makes the second row
  // failed.
  const Case cases[] = {
      {"{}", "video", "processing", "", {}, true},
      {R"({"error":{"message":"boom"}})", "video", "failed", "boom", {}, true},
      {R"({"status":"succeeded"})", "video", "succeeded", "", {}, false},
      {R"({"status":"succeeded","video_url":"  https://x/v.mp4 "})",
       "video",
       "succeeded",
       "",
       {"https://x/v.mp4"},
       true},
      {R"({"status":"running","metadata":{"generation_status":"failed"}})",
       "video",
       "failed",
       "",
       {},
       true},
      {R"({"status":"running","metadata":{"generation_status":"sleepy"}})",
       "video",
       "processing",
       "",
       {},
       true},
      {R"({"task":{"data":{"status":"queued"}}})", "video", "pending", "", {}, true},
      {R"({"data":[{"b64_json":"QUJD"}," https://x/i.png "]})",
       "image",
       "processing",
       "",
       {"data:image/png;base64,QUJD", "https://x/i.png"},
       true},
      {R"({"id":"v1","object":"video","status":"completed"})", "video", "succeeded", "", {}, false},
      {R"({"status":"completed","object":"https://x/o.mp4"})",
       "video",
       "succeeded",
       "",
       {"https://x/o.mp4"},
       true},
      {R"({"status":"failed","base_resp":{"status_msg":"rejected"}})",
       "video",
       "failed",
       "rejected",
       {},
       true},
      {R"({"status":"done","videos":["https://x/1.mp4"],"content":{"video_url":"https://x/2.mp4"}})",
       "video",
       "succeeded",
       "",
       {"https://x/1.mp4", "https://x/2.mp4"},
       true},
  };
  for (const Case& c : cases) {
    protocol::PollContext poll;
    poll.task_id = "ctx";
    auto r = ParseAsyncMediaPoll(Reply(c.body), c.kind, poll);
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(r->status, c.status) << c.body;
    EXPECT_EQ(r->message, c.message) << c.body;
    EXPECT_EQ(r->result.has_value(), c.result) << c.body;
    std::vector<std::string> media;
    if (r->result) {
      // The parser fills only the list of the requested kind, so joining all three keeps its
      // order: plural list, then "content", as in the row with 1.mp4 and 2.mp4.
      for (const auto* list : {&r->result->images, &r->result->videos, &r->result->audios}) {
        // Inline images have no address, so their data URL is compared instead.
        for (const auto& m : *list) media.push_back(m.url.empty() ? m.data_url : m.url);
      }
    }
    EXPECT_EQ(media, c.media) << c.body;
  }
}

TEST(AsyncReplyTest, TaskIdLastFrameAndKind) {
  protocol::PollContext poll;
  poll.task_id = "ctx";
  // "request_id" must not become the task id, so "ctx" from the poll context is expected. The
  // entry's "lastFrameUrl" has to end up in the video's metadata under "last_frame_url".
  auto r = ParseAsyncMediaPoll(
      Reply(
          R"({"request_id":"no","data":[{"url":"https://x/v.mp4","lastFrameUrl":"https://x/l.png"}]})"),
      "video", poll);
  ASSERT_TRUE(r && r->result);
  EXPECT_EQ(r->task_id, "ctx");
  EXPECT_EQ(r->result->videos.at(0).metadata.at("last_frame_url"), "https://x/l.png");

  // The reply is empty, so the failure can come only from the capital letter in the kind.
  auto kind = ParseAsyncMediaPoll(json::object(), "Video", poll);
  ASSERT_FALSE(kind);
  EXPECT_EQ(kind.error().Text(), R"(unsupported async media capability "Video")");

  // A "null" body reaches the parser as an empty reply.
  auto null_body = test::Adapter("minimax-video")->ParsePoll(Context::Background(), poll, "null");
  ASSERT_TRUE(null_body);
  EXPECT_EQ(null_body->status, "processing");
}

TEST(AsyncReplyTest, OpenAIVideosRecordTypeIsNoVideo) {
  protocol::AdapterPtr newapi = test::Adapter("newapi");
  protocol::PollContext poll;
  poll.task_id = "v1";
  // The word "video" under "object" is no web address, so the completed task has no media and the
  // result stays unset.
  auto polled = newapi->ParsePoll(Context::Background(), poll,
                                  R"({"id":"v1","object":"video","status":"completed"})");
  ASSERT_TRUE(polled);
  EXPECT_EQ(polled->status, "succeeded");
  EXPECT_FALSE(polled->result);

  auto created = newapi->ParseCreate(Context::Background(), R"({"id": 5})");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().Text(), "async response has no task id");
}

}  // namespace
}  // namespace zolvex::builtins
