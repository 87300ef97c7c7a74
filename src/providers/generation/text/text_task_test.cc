/*
 * Runs text tasks end to end against a fake HTTP server, checking both the request that was sent
 * and the result that came back, then tests the helpers that need no server with tables of cases.
 * A TextTaskTest case sets fields of the fixture's input, registers a canned reply with Serve,
 * calls Run and reads the request back through SentBody. Serve has to come before Run, because the
 * request is answered during that call. Error texts are compared literally, so rewording a message
 * in a runner means changing it here too.
 */
#include "providers/generation/text/text_task.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>
#include <string>
#include <vector>

#include "base/kernel/env.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/testing/fake_http_server.h"
#include "providers/generation/media_input_url.h"
#include "providers/generation/protocols/protocol_transport_binding.h"
#include "providers/generation/runtime.h"
#include "providers/generation/text/text_runners.h"
#include "providers/generation/text/text_test_support.h"
#include "providers/generation/transport/loopback_test_support.h"
#include "providers/generation/transport/receipt_test_support.h"
#include "providers/generation/transport/transport.h"
#include "providers/protocol/manifest_loader.h"
#include "system/outbound/client.h"

namespace zolvex::generation {
namespace {

using zolvex::testing::FakeHttpServer;
using zolvex::testing::FakeRequest;
using zolvex::testing::FakeResponse;

// Text tasks against a loopback provider reached through the provider
// transport (every name resolves to the fake server).
class TextTaskTest : public LoopbackTextTest {
 protected:
  // Call() builds a fresh context for each run, while input_ and the server's list of requests
  // carry over from one run to the next within a test.
  zolvex::Result<JsonMap> Run() { return text_.RunText(Call(), input_); }

  // The handler runs after Serve has returned, so it captures the status, body and type by copy.
  void Serve(const std::string& path, int status, std::string body,
             std::string type = "application/json") {
    server_.Handle(path, [status, body, type](const FakeRequest&) {
      return TypedFakeReply(status, body, type);
    });
  }
};

TEST_F(TextTaskTest, ResponsesInputIsOneStringWithoutHistoryOrReferences) {
  input_.config.interface_type = "openai-response";
  input_.config.system_prompt = " S ";
  Serve("/v1/responses", 200,
        R"({"output":[{"type":"message","content":[{"type":"output_text","text":"answer"}]}]})");
  auto result = Run();
  ASSERT_TRUE(result) << result.error().Text();
  // The whole result is compared as written JSON, so even an empty "reasoning" member would fail
  // here.
  EXPECT_EQ(WriteJson(*result->get()), R"({"mode":"text","text":"answer"})");
  json::object sent = SentBody();
  // The system prompt is trimmed and joined to the prompt by a blank line: " S " and "P" give
  // "S\n\nP".
  EXPECT_EQ(sent.at("input"), "S\n\nP");
  EXPECT_EQ(sent.at("model"), "m1");
  // Neither thinking nor a limit was asked for, so both members must be missing, not sent as false
  // or 0.
  EXPECT_FALSE(sent.contains("reasoning"));
  EXPECT_FALSE(sent.contains("max_output_tokens"));
}

TEST_F(TextTaskTest, ResponsesWithHistoryThinkingAndLimit) {
  // The blanks check that the interface type is trimmed before the wire form is chosen.
  input_.config.interface_type = " openai-response ";
  input_.config.system_prompt = " S ";
  // Just the first turn survives: "system" is not a history role, and the assistant's text is
  // blank once trimmed.
  input_.text_history = {{"USER", "  first  "}, {"system", "dropped"}, {"assistant", "   "}};
  input_.text_options.thinking = true;
  input_.max_output_tokens = 2048;
  // MediaWith takes the data URL first and the address second, so the image travels by address and
  // the video as inline data.
  input_.reference_images = {MediaWith("", "https://img.test/a.png")};
  input_.reference_videos = {MediaWith("data:video/mp4;base64,AAAA", "")};
  Serve("/v1/responses", 200, R"({"output_text":"ok"})");
  ASSERT_TRUE(Run());
  json::object sent = SentBody();
  // With history or references the input becomes a list: the system prompt as its own message, the
  // kept turns, then the prompt with its images before its videos. Parsed values are compared, so
  // the order of object members does not matter but the order of messages and parts does.
  EXPECT_EQ(sent.at("input"), ParseJson(R"([
    {"role":"system","content":"S"},
    {"role":"user","content":"first"},
    {"role":"user","content":[
      {"type":"input_text","text":"P"},
      {"type":"input_image","image_url":"https://img.test/a.png"},
      {"type":"input_video","video_url":"data:video/mp4;base64,AAAA"}]}])")
                                  .value());
  // Responses takes thinking as an object; Chat Completions gets the plain string
  // "reasoning_effort" for the same option.
  EXPECT_EQ(sent.at("reasoning"), ParseJson(R"({"effort":"medium","summary":"auto"})").value());
  EXPECT_EQ(sent.at("max_output_tokens"), 2048);
}

// Blank text counts as no content in the Responses form, while Chat Completions passes the same
// three blanks through as a valid answer.
TEST_F(TextTaskTest, ResponsesReplyOfBlanksIsNoContent) {
  input_.config.interface_type = "openai-response";
  Serve("/v1/responses", 200,
        R"({"output":[{"type":"message","content":[{"type":"output_text","text":"   "}]}]})");
  auto result = Run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "文本接口没有返回内容");
}

TEST_F(TextTaskTest, ChatCompletionsBodyAndBlankTextAccepted) {
  // The interface type stays empty, so the API format picks the wire form, here Chat Completions.
  input_.config.api_format = "openai";
  input_.config.system_prompt = "sys";
  input_.text_options.thinking = true;
  // A negative limit means no limit: -5 must leave "max_tokens" out of the body.
  input_.max_output_tokens = -5;
  input_.reference_images = {MediaWith("", "https://img.test/a.png"),
                             MediaWith("data:image/png;base64,QQ", "")};
  input_.reference_videos = {MediaWith("", "https://v.test/a.mp4")};
  Serve("/v1/chat/completions", 200,
        R"({"choices":[{"message":{"content":"   ","reasoning_content":"  "}}]})");
  auto result = Run();
  ASSERT_TRUE(result) << result.error().Text();
  // The text keeps its three blanks untouched, while the reasoning of two blanks is dropped from
  // the result.
  EXPECT_EQ(WriteJson(*result->get()), R"({"mode":"text","text":"   "})");
  json::object sent = SentBody();
  // Chat Completions wraps each address in an object with a "url" member, where Responses has a
  // plain string; inline data goes in the same place as an address.
  EXPECT_EQ(sent.at("messages"), ParseJson(R"([
    {"role":"system","content":"sys"},
    {"role":"user","content":[
      {"type":"text","text":"P"},
      {"type":"image_url","image_url":{"url":"https://img.test/a.png"}},
      {"type":"image_url","image_url":{"url":"data:image/png;base64,QQ"}},
      {"type":"video_url","video_url":{"url":"https://v.test/a.mp4"}}]}])")
                                     .value());
  EXPECT_EQ(sent.at("reasoning_effort"), "medium");
  EXPECT_FALSE(sent.contains("max_tokens"));
  EXPECT_EQ(server_.Requests()[0].Header("Authorization"), "Bearer sk-text");
}

// An empty content beside a tool call gives a text task nothing to return, so the task fails
// although the HTTP status is 200.
TEST_F(TextTaskTest, ToolCallsWithoutTextAreNoContent) {
  Serve(
      "/v1/chat/completions", 200,
      R"({"choices":[{"message":{"content":"","tool_calls":[{"id":"a","type":"function","function":{"name":"f","arguments":"{}"}}]}}]})");
  auto result = Run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "文本接口没有返回内容");
}

TEST_F(TextTaskTest, BusinessFailureInsideASuccessfulReply) {
  Serve("/v1/chat/completions", 200, R"({"error":{"message":"quota used up","code":"quota"}})");
  auto result = Run();
  ASSERT_FALSE(result);
  // An error object in a 200 reply must be reported as the provider's failure and not be mistaken
  // for an empty answer.
  EXPECT_NE(result.error().Text(), "文本接口没有返回内容");
  // One request in total shows that the failure was not retried.
  EXPECT_EQ(server_.RequestCount(), 1u);
}

TEST_F(TextTaskTest, StreamedChatCompletionsDeliversPiecesAsTheyCome) {
  input_.stream_text = true;
  std::vector<std::string> pieces;
  // Each piece is copied into a string of its own, since a string_view does not keep its text
  // alive after the callback.
  input_.on_text_delta = [&pieces](std::string_view piece) { pieces.emplace_back(piece); };
  Serve("/v1/chat/completions", 200,
        "data: {\"choices\":[{\"delta\":{\"content\":\"He\"}}]}\n\n"
        "data: {\"choices\":[{\"delta\":{\"content\":\"llo\"}}]}\n\n"
        "data: [DONE]\n\n",
        "text/event-stream");
  auto result = Run();
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(result->get()->at("text"), "Hello");
  // Comparing the list and not just the joined text catches pieces that were held back and
  // delivered together; "[DONE]" must not show up as a piece.
  EXPECT_EQ(pieces, (std::vector<std::string>{"He", "llo"}));
  json::object sent = SentBody();
  EXPECT_EQ(sent.at("stream"), true);
  // Asks the provider to report token usage in the stream, which Chat Completions does not do
  // unless told to.
  EXPECT_EQ(sent.at("stream_options"), ParseJson(R"({"include_usage":true})").value());
}

TEST_F(TextTaskTest, StreamedResponsesAndClaude) {
  struct Case {
    std::string interface_type;
    std::string path;
    std::string events;
  };
  // Neither stream carries a closing event, so the end of the body has to be enough to complete
  // the reply.
  const Case cases[] = {
      {"openai-response", "/v1/responses",
       "event: response.output_text.delta\ndata: "
       "{\"type\":\"response.output_text.delta\",\"delta\":\"Hi\"}\n\n"},
      {"claude-api", "/v1/messages",
       "data: "
       "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":"
       "\"Hi\"}}\n\n"},
  };
  for (const Case& c : cases) {
    input_.config.interface_type = c.interface_type;
    // No text callback is set, so streaming also has to work without one and still collect the
    // text for the result.
    input_.stream_text = true;
    Serve(c.path, 200, c.events, "text/event-stream");
    auto result = Run();
    ASSERT_TRUE(result) << c.interface_type << ": " << result.error().Text();
    EXPECT_EQ(result->get()->at("text"), "Hi") << c.interface_type;
  }
  // Stops the test here on a wrong count, because the next lines index the second request.
  ASSERT_EQ(server_.RequestCount(), 2u);
  EXPECT_EQ(server_.Requests()[1].path, "/v1/messages");
  // Request 1 is the Claude one; "stream_options" belongs to Chat Completions and must not leak
  // into its body.
  EXPECT_FALSE(SentBody(1).contains("stream_options"));
}

TEST_F(TextTaskTest, StreamWithoutTextFails) {
  input_.stream_text = true;
  // A tool call alone is no text for a text task.
  Serve("/v1/chat/completions", 200,
        "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"c\","
        "\"function\":{\"name\":\"f\",\"arguments\":\"{}\"}}]}}]}\n\n",
        "text/event-stream");
  auto result = Run();
  ASSERT_FALSE(result);
  // The streamed path has its own wording, which begins with 流式, so the error tells which path
  // came back empty.
  EXPECT_EQ(result.error().Text(), "流式文本接口没有返回内容");
}

TEST_F(TextTaskTest, ClaudeBodyWithImagesAndDefaults) {
  // Blanks around the API format do not keep it from selecting the Claude form.
  input_.config.api_format = " claude ";
  input_.config.system_prompt = "  sys  ";
  input_.text_history = {{"assistant", "before"}};
  input_.reference_images = {MediaWith("data:image/jpeg;base64,QUJD", ""),
                             MediaWith("", "https://img.test/b.png")};
  // An audio reference neither stops the task nor leaves a trace in the messages checked below.
  input_.reference_audios = {MediaWith("", "https://a.test/x.mp3")};
  Serve("/v1/messages", 200,
        R"({"content":[{"type":"thinking","thinking":"mulling"},{"type":"text","text":"done"}]})");
  auto result = Run();
  ASSERT_TRUE(result) << result.error().Text();
  // The thinking block is kept apart: "mulling" must not end up in the answer text.
  EXPECT_EQ(result->get()->at("text"), "done");
  json::object sent = SentBody();
  // The Messages API requires "max_tokens", so 4096 is sent when the input sets no limit.
  EXPECT_EQ(sent.at("max_tokens"), 4096);
  // Claude takes the system prompt as a top-level member, trimmed, and not as a message.
  EXPECT_EQ(sent.at("system"), "sys");
  // The data URL is split into its parts, so "data:image/jpeg;base64,QUJD" becomes media type
  // "image/jpeg" and data "QUJD", while a web address is sent as a "url" source.
  EXPECT_EQ(sent.at("messages"), ParseJson(R"([
    {"role":"assistant","content":"before"},
    {"role":"user","content":[
      {"type":"text","text":"P"},
      {"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"QUJD"}},
      {"type":"image","source":{"type":"url","url":"https://img.test/b.png"}}]}])")
                                     .value());
  EXPECT_FALSE(sent.contains("thinking"));
}

TEST_F(TextTaskTest, RefusalsBeforeAnythingIsSent) {
  struct Case {
    std::string api_format;
    std::string interface_type;
    std::vector<Media> images;
    std::vector<Media> videos;
    std::string want;
  };
  // The second row's image lacks ";base64", the third is a local path that a provider could not
  // fetch, and the fourth passes an image MIME type off as a video.
  const Case cases[] = {
      {"claude",
       "",
       {},
       {MediaWith("", "https://v.test/a.mp4")},
       "Claude API 当前不支持视频参考输入"},
      {"", "claude-api", {MediaWith("data:image/png,QQ", "")}, {}, "Claude 参考图片 data URL 无效"},
      {"",
       "",
       {MediaWith("", "/local/a.png")},
       {},
       "OpenAI 文本多模态参考图片需要公网 URL 或 base64 data URL"},
      {"",
       "openai-response",
       {},
       {MediaWith("data:image/png;base64,QQ", "")},
       "参考视频 MIME 类型无效，请重新读取或上传视频"},
      {"", "not-a-protocol", {}, {}, "接口类型 not-a-protocol 未安装"},
  };
  for (const Case& c : cases) {
    // Each row sets all four fields, so nothing is left over from the row before.
    input_.config.api_format = c.api_format;
    input_.config.interface_type = c.interface_type;
    input_.reference_images = c.images;
    input_.reference_videos = c.videos;
    auto result = Run();
    ASSERT_FALSE(result) << c.want;
    EXPECT_EQ(result.error().Text(), c.want);
  }
  // Checked once after the loop: a single request from any row would show up here.
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST(TextInterfaceTest, ResolutionAndAddresses) {
  struct Case {
    std::string api_format;
    std::string interface_type;
    std::string want;  // "" for a refusal
  };
  // The format is trimmed but compared with case, so " claude " is Claude while "Claude" falls
  // back to Chat Completions. An interface type decides over the format, except for the Gemini
  // names, which defer to it: the same kind of name gives "chat-completion" under "openai" and
  // "claude-api" under " claude ".
  const Case cases[] = {
      {" claude ", "", "claude-api"},
      {"Claude", "", "chat-completion"},
      {"openai", "", "chat-completion"},
      {"", " openai-response ", "openai-response"},
      {"", "claude-messages", "claude-api"},
      {"", "anthropic-messages", "claude-api"},
      {"", " responses ", "openai-response"},
      {"openai", "gemini-generate-content", "chat-completion"},
      {" claude ", "google-gemini-generate-content", "claude-api"},
      {"", "minimax-video", ""},
      {"", "nothing-here", ""},
  };
  for (const Case& c : cases) {
    Config config;
    config.api_format = c.api_format;
    config.interface_type = c.interface_type;
    auto got = HostTextInterface(config);
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), "接口类型 " + Trim(c.interface_type) + " 未安装");
    } else {
      ASSERT_TRUE(got) << c.interface_type << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.api_format << "/" << c.interface_type;
    }
  }
  // An empty interface type follows the format. An unknown one gives an empty address, as the
  // function returns a plain string and has no way to report an error.
  EXPECT_EQ(TextRequestURLFor("https://p.test/v1", "openai", ""),
            "https://p.test/v1/chat/completions");
  EXPECT_EQ(TextRequestURLFor("https://p.test/v1", "", "nothing-here"), "");
}

// What a configuration's text model may name: the built-in wire forms and
// an enabled plug-in protocol that declares text, never one that makes
// only pictures or a built-in video interface.
TEST(TextInterfaceTest, InstalledTextInterfaces) {
  // One plug-in contributes a text provider and an image provider, so the same registry serves for
  // a type that must be accepted and one that must be refused.
  auto adapters = protocol::LoadInstalledProviders(R"({"apiVersion":"zolvex.plugin/v3",
    "id":"words-lab","name":"W","version":"1","contributes":{"providers":[
     {"id":"words","label":"W","capabilities":["text"],"scopes":["zadavu"],
      "create":{"method":"POST","path":"/v1/words","body":{"prompt":"${request.prompt}"}},
      "response":{"text":"${response.text}"}},
     {"id":"posters","label":"P","capabilities":["image"],"scopes":["zadavu"],
      "create":{"method":"POST","path":"/v1/posters","body":{"prompt":"${request.prompt}"}},
      "response":{"images":"${response.data}"}}]}})");
  ASSERT_TRUE(adapters) << adapters.error().Text();
  auto registry = protocol::NewRegistry(*adapters);
  ASSERT_TRUE(registry) << registry.error().Text();
  struct Case {
    const char* interface_type;
    bool with_plugins;
    bool installed;
  };
  // "words" stands here twice: it is installed through the registry and unknown without it. The
  // Gemini name counts as installed because it resolves to the channel's own text form.
  const Case cases[] = {
      {"", false, true},
      {"chat-completion", false, true},
      {" responses ", false, true},
      {"claude-messages", false, true},
      {"gemini-generate-content", false, true},
      {"words", true, true},
      {"words", false, false},
      {"posters", true, false},
      {"minimax-video", true, false},
      {"nothing-here", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TextInterfaceInstalled(c.with_plugins ? registry->get() : nullptr, c.interface_type),
              c.installed)
        << c.interface_type << (c.with_plugins ? " with plug-ins" : "");
  }
}

TEST(MediaInputURLTest, ImageAndVideoAddresses) {
  struct Case {
    bool video;
    Media media;
    std::string want;  // the address, or the refusal's text
    bool ok;
  };
  const Case cases[] = {
      {false, MediaWith(" data:image/png;base64,QQ ", "https://x"), "data:image/png;base64,QQ",
       true},
      {false, MediaWith("data:text/plain;base64,QQ", "https://x"),
       "参考图片 MIME 类型无效，请重新读取或上传图片", false},
      {false, MediaWith("", " HTTPS://img.test/a "), "HTTPS://img.test/a", true},
      {false, MediaWith("", "data:application/pdf;base64,QQ"),
       "参考图片 MIME 类型无效，请重新读取或上传图片", false},
      {false, {}, "OpenAI 文本多模态参考图片需要公网 URL 或 base64 data URL", false},
      {true, MediaWith("", "data:video/mp4;base64,QQ"), "data:video/mp4;base64,QQ", true},
      {true, MediaWith("", "ftp://v.test/a"), "文本多模态参考视频需要公网 URL 或 base64 data URL",
       false},
  };
  for (const Case& c : cases) {
    auto got = c.video ? OpenAIVideoInputURL(c.media) : OpenAIImageInputURL(c.media);
    ASSERT_EQ(bool(got), c.ok) << c.want;
    // One column holds either the address or the refusal's text; ok, checked just before, tells
    // which.
    EXPECT_EQ(got ? *got : got.error().Text(), c.want);
  }
  // The system prompt is trimmed but the prompt is not, so " P" keeps its blank. A blank system
  // prompt adds nothing, not even the separator.
  EXPECT_EQ(WithSystemPrompt(" S ", " P"), "S\n\n P");
  EXPECT_EQ(WithSystemPrompt("  ", " P"), " P");
}

TEST(SplitDataURLTest, Rules) {
  struct Case {
    std::string text;
    std::string media_type;
    std::string data;
    bool ok;
  };
  // The type may be empty, but ";base64" and some data are required. A refused text leaves both
  // parts empty, even where the type could be read, as in "data:image/png;base64,".
  const Case cases[] = {
      {"data:image/png;base64,QQ", "image/png", "QQ", true},
      {"data:;base64,QQ", "", "QQ", true},
      {"data:image/png,QQ", "", "", false},
      {"data:image/png;base64,", "", "", false},
      {"data:,QQ", "", "", false},
      {"https://x", "", "", false},
  };
  for (const Case& c : cases) {
    SplitDataURLParts got = SplitDataURL(c.text);
    EXPECT_EQ(got.ok, c.ok) << c.text;
    EXPECT_EQ(got.media_type, c.media_type) << c.text;
    EXPECT_EQ(got.data, c.data) << c.text;
  }
}

}  // namespace
}  // namespace zolvex::generation
