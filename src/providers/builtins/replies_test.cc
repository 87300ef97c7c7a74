// Replies of the text protocols, Gemini Veo, Agnes and the vendors' video
// status words, read through the adapters.
#include <gtest/gtest.h>

#include "base/kernel/json.h"
#include "providers/builtins/test_requests.h"

namespace zolvex::builtins {
namespace {

// Runs one create reply through the adapter named by its protocol id. The Result comes back
// unopened, so a test can check the parsed reply or the error text.
zolvex::Result<protocol::CreateResult> ParseCreateOf(std::string_view id, std::string_view body) {
  return test::Adapter(id)->ParseCreate(Context::Background(), body);
}

// The default task id stands for the one the caller already holds from the create call. A reply
// that carries no id of its own should come back with "ctx-task", and one that does should show
// its own.
zolvex::Result<protocol::PollResult> ParsePollOf(std::string_view id, std::string_view body,
                                                 std::string task = "ctx-task") {
  protocol::PollContext poll;
  poll.task_id = std::move(task);
  return test::Adapter(id)->ParsePoll(Context::Background(), poll, body);
}

// A text protocol answers in the create reply itself, so each shape must give a finished result
// and no task id to poll.
TEST(TextRepliesTest, TextsOfTheThreeShapes) {
  struct Case {
    const char* protocol;
    const char* body;
    const char* text;
  };
  // Each row pins one way to find the text. " hi " comes back trimmed and the second choice is
  // ignored. "Hello" and " world" keep the blank between them because trimming happens after the
  // join. The tool_use part is skipped although it has a text member. A choice that is a bare
  // string gives empty text, not an error.
  const Case cases[] = {
      {"chat-completion",
       R"({"choices":[{"message":{"content":" hi "}},{"message":{"content":"no"}}]})", "hi"},
      {"chat-completion",
       R"({"choices":[{"message":{"content":[{"type":"text","text":"Hello"},{"type":"text","text":" world"}]}}]})",
       "Hello world"},
      {"chat-completion", R"({"choices":["text"]})", ""},
      {"openai-response", R"({"output_text":"direct"})", "direct"},
      {"openai-response",
       R"({"output":[{"type":"reasoning","summary":[]},{"type":"message","content":[)"
       R"({"type":"output_text","text":"Hello"},{"type":"output_text","text":" there"}]}]})",
       "Hello there"},
      {"openai-response", R"({"output":[{"content":"plain"}]})", "plain"},
      {"openai-response", R"({})", ""},
      {"claude-api",
       R"({"content":[{"type":"text","text":"Hello"},{"type":"tool_use","text":"x"},{"type":"text","text":" world"}]})",
       "Hello world"},
  };
  for (const Case& c : cases) {
    auto r = ParseCreateOf(c.protocol, c.body);
    // The body is printed with the error because all rows share this one assertion.
    ASSERT_TRUE(r) << c.body << ": " << r.error().Text();
    EXPECT_EQ(r->status, "succeeded");
    EXPECT_TRUE(r->task_id.empty());
    ASSERT_TRUE(r->result);
    EXPECT_EQ(r->result->text, c.text) << c.body;
  }
}

TEST(TextRepliesTest, UsageAndFailures) {
  auto with_usage = ParseCreateOf("claude-api", R"({"content":[],"usage":{"input_tokens":3}})");
  ASSERT_TRUE(with_usage);
  EXPECT_EQ(WriteJson(with_usage->result->usage), R"({"input_tokens":3})");
  // A usage member that is not an object is dropped and the answer still stands, since the token
  // counts are a side matter.
  auto bad_usage = ParseCreateOf("claude-api", R"({"usage":"lots"})");
  ASSERT_TRUE(bad_usage);
  EXPECT_TRUE(bad_usage->result->usage.empty());

  // An empty choices list is an error, unlike a first choice of the wrong shape, which succeeds
  // with empty text.
  auto no_choices = ParseCreateOf("chat-completion", R"({"choices":[]})");
  ASSERT_FALSE(no_choices);
  EXPECT_EQ(no_choices.error().Text(), "chat response has no choices");
  // An event stream body is not JSON. The test compares just the prefix, as the rest of the
  // message comes from the JSON parser.
  auto stream = ParseCreateOf("openai-response", "data: {}\n\n");
  ASSERT_FALSE(stream);
  EXPECT_TRUE(stream.error().Text().starts_with("protocol response is not JSON: "));
}

TEST(VideoRepliesTest, GeminiVeoOperations) {
  // The operation name becomes the task id, trimmed: " operations/o1 " gives "operations/o1". A
  // new operation counts as pending.
  auto created = ParseCreateOf("gemini-veo", R"({"name":" operations/o1 "})");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->task_id, "operations/o1");
  EXPECT_EQ(created->status, "pending");
  // Without a name there is nothing to poll by, so the create fails even though the body is valid
  // JSON.
  auto nameless = ParseCreateOf("gemini-veo", R"({"done":false})");
  ASSERT_FALSE(nameless);
  EXPECT_EQ(nameless.error().Text(), "Gemini Veo response has no operation name");

  struct Case {
    const char* body;
    const char* status;
    const char* message;
    std::vector<std::string> videos;
  };
  // An error member decides the outcome before anything else: the second row is done and lists a
  // video, yet it fails without a result. An error with no message gets the fixed text, and one
  // without "done" still fails. In the last row the address is read from video.uri or from url,
  // while the empty video and the number 7 are passed over, leaving two videos.
  const Case cases[] = {
      {R"({"done":false})", "processing", "", {}},
      {R"({"done":true,"error":{"code":3},"response":{"videos":[{"uri":"https://x/v"}]}})",
       "failed",
       "Gemini Veo operation failed",
       {}},
      {R"({"error":{"message":" quota "}})", "failed", "quota", {}},
      {R"({"done":true,"response":{}})", "succeeded", "", {}},
      {R"({"done":true,"response":{"generateVideoResponse":{"generatedSamples":[)"
       R"({"video":{"uri":" https://x/a.mp4 "}},{"url":"https://x/b.mp4"},{"video":{}},7]}}})",
       "succeeded",
       "",
       {"https://x/a.mp4", "https://x/b.mp4"}},
  };
  for (const Case& c : cases) {
    auto r = ParsePollOf("gemini-veo", c.body);
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(r->status, c.status) << c.body;
    EXPECT_EQ(r->message, c.message) << c.body;
    // None of these bodies names the operation, so the id must come from the poll context.
    EXPECT_EQ(r->task_id, "ctx-task");
    std::vector<std::string> urls;
    if (r->result) {
      for (const auto& v : r->result->videos) urls.push_back(v.url);
    }
    EXPECT_EQ(urls, c.videos) << c.body;
    // When no video was found the result itself must be absent, not present with an empty list.
    if (c.videos.empty()) {
      EXPECT_FALSE(r->result) << c.body;
    }
  }
}

TEST(VideoRepliesTest, AgnesCreateAndPoll) {
  // The status word is matched without regard to case: "QUEUED" reads as pending.
  auto created = ParseCreateOf("agnes-video", R"({"video_id":"v1","status":"QUEUED"})");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->task_id, "v1");
  EXPECT_EQ(created->status, "pending");
  // A numeric "id" does not stand in for video_id, so the create fails.
  auto no_id = ParseCreateOf("agnes-video", R"({"id":5})");
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error().Text(), "Agnes 创建响应没有 video_id");

  auto done = ParsePollOf("agnes-video", R"({"status":"succeeded","url":" https://x/v.mp4 "})");
  ASSERT_TRUE(done && done->result);
  EXPECT_EQ(done->result->videos.at(0).url, "https://x/v.mp4");
  EXPECT_EQ(done->result->videos.at(0).kind, "video");
  // A job that claims success without a URL is a parse error, not a failed status, because there
  // is no media to hand over.
  auto no_url = ParsePollOf("agnes-video", R"({"status":"succeeded","metadata":{}})");
  ASSERT_FALSE(no_url);
  EXPECT_EQ(no_url.error().Text(), "Agnes 完成响应没有返回视频 URL");
  // "error" counts as a failed job, and "detail" supplies the message.
  auto failed = ParsePollOf("agnes-video", R"({"status":"error","detail":"bad prompt"})");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, "failed");
  EXPECT_EQ(failed->message, "bad prompt");
  // A failure that gives no reason gets the adapter's fixed message, so the user does not see a
  // blank one.
  auto quiet = ParsePollOf("agnes-video", R"({"status":"failed"})");
  EXPECT_EQ(quiet->message, "Agnes 视频生成失败");
  // An unknown word reads as processing, which keeps the poll going instead of ending a job that
  // may still finish.
  auto unknown = ParsePollOf("agnes-video", R"({"status":"thinking"})");
  EXPECT_EQ(unknown->status, "processing");
}

// The vendors' own words for a job that ended or runs on: each failure
// ends the poll as failed with the vendor's words, never as still running.
TEST(VideoRepliesTest, VendorStatusWordsOfMiniMaxNovitaAndAgnes) {
  struct Case {
    const char* protocol;
    const char* body;
    const char* status;
    const char* message;
  };
  // MiniMax gives its reason in base_resp.status_msg and Novita in task.reason. The Novita row
  // without a reason expects an empty message, while Agnes fills in a text of its own.
  const Case cases[] = {
      {"minimax-video",
       R"({"task_id":"mm","status":"Fail","base_resp":{"status_code":1026,)"
       R"("status_msg":"视频描述涉及敏感内容"}})",
       "failed", "视频描述涉及敏感内容"},
      {"minimax-video", R"({"task_id":"mm","status":"Preparing"})", "pending", ""},
      {"minimax-video", R"({"task_id":"mm","status":"Queueing"})", "pending", ""},
      {"minimax-video", R"({"task_id":"mm","status":"Processing"})", "processing", ""},
      {"novita-video",
       R"({"task":{"task_id":"nv","status":"TASK_STATUS_FAILED","reason":"图片审核未通过"}})",
       "failed", "图片审核未通过"},
      {"novita-video", R"({"task":{"task_id":"nv","status":"TASK_STATUS_FAIL"}})", "failed", ""},
      {"novita-video", R"({"task":{"task_id":"nv","status":"TASK_STATUS_PROCESSING"}})",
       "processing", ""},
      {"novita-video", R"({"task":{"task_id":"nv","status":"TASK_STATUS_QUEUED"}})", "pending", ""},
      {"agnes-video", R"({"video_id":"ag","status":"failed"})", "failed", "Agnes 视频生成失败"},
  };
  for (const Case& c : cases) {
    // Names the protocol and body for every check in this round, so the checks below need not
    // print them.
    SCOPED_TRACE(std::string(c.protocol) + " " + c.body);
    auto got = ParsePollOf(c.protocol, c.body);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->status, c.status);
    EXPECT_EQ(got->message, c.message);
  }
  // A succeeded Novita job still gives its video.
  auto done =
      ParsePollOf("novita-video", R"({"task":{"task_id":"nv","status":"TASK_STATUS_SUCCEED"},)"
                                  R"("videos":[{"video_url":"https://x/n.mp4"}]})");
  ASSERT_TRUE(done && done->result);
  EXPECT_EQ(done->status, "succeeded");
  EXPECT_EQ(done->result->videos.at(0).url, "https://x/n.mp4");
  // The reply's own id wins over the "ctx-task" that ParsePollOf put in the context.
  EXPECT_EQ(done->task_id, "nv");
}

}  // namespace
}  // namespace zolvex::builtins
