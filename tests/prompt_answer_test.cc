// A prompt operation's text task through the whole headless program, with
// a chat-completions provider on loopback that wraps its JSON in prose, a
// decoy object and a code fence, streamed in pieces. The task's answer is
// read back as the page reads it: the text exactly as the model wrote it,
// and beside it the value the program's check found in it.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "base/testing/fake_http_server.h"
#include "program_harness.h"

namespace zolvex {
namespace {

namespace bj = boost::json;
using testing::FakeRequest;
using testing::FakeResponse;
using testing::ResponseWriter;

std::string SseDelta(const std::string& text) {
  bj::object chunk{
      {"choices", bj::array{bj::object{{"index", 0}, {"delta", bj::object{{"content", text}}}}}}};
  return "data: " + bj::serialize(chunk) + "\n\n";
}

class PromptAnswerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(provider_.ok()); }

  // A text task of no project asking `operation` with `variables`.
  std::string TaskBody(const std::string& operation, const std::string& variables) {
    std::string metadata =
        R"("clientOperationId":"op-)" + (operation.empty() ? "plain" : operation) + "\"";
    if (!operation.empty()) {
      metadata += R"(,"promptTemplateOperation":")" + operation +
                  R"(","promptTemplateVariables":)" + variables;
    }
    return R"({"projectId":"","type":"zadavu_text","prompt":"短剧大纲","model":"gpt-4o-mini",)"
           R"("input":{"mode":"text","prompt":"短剧大纲","config":{"baseUrl":")" +
           provider_.URL("/v1") +
           R"(","apiKey":"sk-text","apiFormat":"openai","model":"gpt-4o-mini"},)"
           R"("metadata":{)" +
           metadata + "}}}";
  }

  // The task's answer as the page reads it once it has ended.
  bj::object Answer(const std::string& body) {
    auto created = program_.Api("POST", "/tasks", body);
    EXPECT_EQ(created.status, 200) << created.body;
    const std::string task(testing::ProgramHarness::Data(created)["id"].as_string());
    EXPECT_EQ(program_.WaitForEnded(task, std::chrono::seconds(120)), "succeeded")
        << program_.Query("SELECT error FROM tasks WHERE id = ?", {task});
    auto read = program_.Api("GET", "/tasks/" + task + "/text-deltas");
    EXPECT_EQ(read.status, 200) << read.body;
    return testing::ProgramHarness::Data(read);
  }

  testing::ProgramHarness program_;
  testing::FakeHttpServer provider_;
};

TEST_F(PromptAnswerTest, TheAnswerKeepsItsTextAsWrittenAndCarriesTheCheckedValue) {
  // Prose, an object without chapters first, an escape the value decodes,
  // a fence, a trailing line with spaces, and a CR: all of it must come
  // back as sent.
  const std::vector<std::string> pieces = {
      "先给个草稿 {\"note\":\"草稿\"}，正式大纲如下：\r\n```json\n{\"title\":\"雨夜",
      "归途\",\"synopsis\":\"一场雨。\",\"chapters\":[{\"title\":\"第一章\",",
      "\"content\":\"门开了\\u3002\"}]}\n```\n以上。  "};
  std::string answer;
  for (const std::string& p : pieces) answer += p;
  provider_.Handle("/v1/chat/completions", [&](const FakeRequest&) {
    FakeResponse r;
    r.headers = {{"Content-Type", "text/event-stream"}};
    r.chunked = true;
    r.stream = [&](ResponseWriter& w) {
      for (const std::string& p : pieces) {
        if (!w.Write(SseDelta(p))) return;
      }
      (void)w.Write("data: [DONE]\n\n");
    };
    return r;
  });
  ASSERT_TRUE(program_.Start()) << "no configuration line";

  bj::object outline = Answer(TaskBody("short_drama_outline", R"({"用户故事":"雨夜"})"));
  ASSERT_TRUE(outline.contains("finalText")) << bj::serialize(outline);
  EXPECT_EQ(outline["finalText"].as_string(), answer);
  ASSERT_TRUE(outline.contains("checkedJson")) << bj::serialize(outline);
  EXPECT_EQ(outline["checkedJson"],
            bj::parse(R"({"title":"雨夜归途","synopsis":"一场雨。",)"
                      R"("chapters":[{"title":"第一章","content":"门开了。"}]})"));

  // The same answer to a task of no operation is only text.
  bj::object plain = Answer(TaskBody("", ""));
  EXPECT_EQ(plain["finalText"].as_string(), answer);
  EXPECT_FALSE(plain.contains("checkedJson")) << bj::serialize(plain);
  program_.Stop();
}

}  // namespace
}  // namespace zolvex
