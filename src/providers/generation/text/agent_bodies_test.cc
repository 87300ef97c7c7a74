/*
 * Runs the agent body builders on parsed JSON literals and compares what they return with expected
 * JSON. One shared conversation goes through the chat, Responses and Gemini builders, so the same
 * calls, results and attachments can be followed from one wire form to the next. The Claude body
 * takes two steps: the chat builder in Claude form, then ClaudeAgentBody on its result. The later
 * tests give the content, tool-choice and text helpers small inputs of their own. The tests share
 * no mutable state and can run in any order.
 */
#include "providers/generation/text/agent_bodies.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "base/kernel/json.h"

namespace zolvex::generation {
namespace {

// Expected values are parsed too, because Boost.JSON compares objects without regard to member
// order; only the order inside arrays matters. The result is unwrapped without a check, so pass
// only literals that parse.
json::object BodyObj(std::string_view text) { return ParseJsonObject(text).value(); }
json::value BodyVal(std::string_view text) { return ParseJson(text).value(); }

// A conversation with a system message, three calls in a row, their
// results and a user turn with an image and a PDF.
json::object Conversation() {
  // Three entries are there for the fallbacks: c2 has arguments that are not JSON, c3 carries a
  // thoughtSignature, and the last result answers "zz", an id no call uses. Tests below index into
  // this list, so adding or moving an entry shifts their positions.
  return BodyObj(R"({
    "messages": [
      {"role": "system", "content": "be brief"},
      {"role": "user", "content": [
        {"type": "text", "text": "look"},
        {"type": "image_url", "image_url": {"url": "data:image/jpeg;base64,QUJD"}},
        {"type": "file_url", "file_url": {"url": "data:application/pdf;base64,UERG", "name": "a.pdf", "mimeType": "application/pdf"}}
      ]},
      {"type": "function_call", "call_id": "c1", "name": "move", "arguments": "{\"x\":1}"},
      {"type": "function_call", "call_id": "c2", "name": "grow", "arguments": "not json"},
      {"type": "function_call", "call_id": "c3", "name": "drop", "arguments": "{}", "thoughtSignature": "sig"},
      {"role": "tool", "tool_call_id": "c1", "content": "{\"ok\":true}"},
      {"role": "tool", "tool_call_id": "zz", "content": "plain"}
    ],
    "tools": [{"type": "function", "function": {"name": "move", "description": "d", "parameters": {"type": "object"}, "strict": true}}],
    "toolChoice": {"type": "function", "name": "move"},
    "promptCacheKey": "k1"
  })");
}

TEST(AgentBodiesTest, ChatBodyFoldsACallRunIntoOneAssistantMessage) {
  json::object body = CanonicalAgentChatBody(Conversation(), false);
  const json::array& messages = body.at("messages").as_array();
  // Seven items become five messages: system, user, one assistant message for c1 to c3, and the
  // two tool results.
  ASSERT_EQ(messages.size(), 5u);
  const json::object& calls = messages[2].as_object();
  EXPECT_EQ(calls.at("role"), "assistant");
  // The folded calls have no text of their own, so the content member is present but null.
  EXPECT_TRUE(calls.at("content").is_null());
  ASSERT_EQ(calls.at("tool_calls").as_array().size(), 3u);
  // Outside Claude form the arguments stay the string they came as, even when it does not decode.
  EXPECT_EQ(
      calls.at("tool_calls").as_array()[1],
      BodyVal(
          R"({"id":"c2","type":"function","function":{"name":"grow","arguments":"not json"}})"));
  // The image part goes as it came; the PDF becomes a file part.
  EXPECT_EQ(messages[1].as_object().at("content").as_array()[1],
            BodyVal(R"({"type":"image_url","image_url":{"url":"data:image/jpeg;base64,QUJD"}})"));
  EXPECT_EQ(
      messages[1].as_object().at("content").as_array()[2],
      BodyVal(
          R"({"type":"file","file":{"filename":"a.pdf","file_data":"data:application/pdf;base64,UERG"}})"));
  // The run of calls takes index 2 alone, so the first tool result follows at index 3.
  EXPECT_EQ(messages[3].as_object().at("tool_call_id"), "c1");
  // The canonical choice holds the name at its top level; the chat form nests it under "function".
  EXPECT_EQ(body.at("tool_choice"), BodyVal(R"({"type":"function","function":{"name":"move"}})"));
  // The canonical request has no such member; the builder adds it by itself.
  EXPECT_EQ(body.at("parallel_tool_calls"), false);
  EXPECT_EQ(body.at("prompt_cache_key"), "k1");
}

TEST(AgentBodiesTest, ClaudeFormDecodesArgumentsAndDropsTheCacheKey) {
  json::object body = CanonicalAgentChatBody(Conversation(), true);
  const json::array& calls =
      body.at("messages").as_array()[2].as_object().at("tool_calls").as_array();
  EXPECT_EQ(calls[0].at("function").at("arguments"), BodyVal(R"({"x":1})"));
  // The arguments of c2 cannot be decoded, so this form puts an empty object in their place. The
  // fallback belongs to the chat builder: ClaudeToolInput alone hands such text back unchanged, as
  // a later test shows.
  EXPECT_EQ(calls[1].at("function").at("arguments"), json::object());
  EXPECT_FALSE(body.contains("prompt_cache_key"));

  json::object claude = ClaudeAgentBody(body);
  EXPECT_EQ(claude.at("max_tokens"), 4096);
  // The system text leaves the message list for a top-level block list, and the block carries a
  // cache mark.
  EXPECT_EQ(claude.at("system"),
            BodyVal(R"([{"type":"text","text":"be brief","cache_control":{"type":"ephemeral"}}])"));
  const json::array& messages = claude.at("messages").as_array();
  // With the system message gone, five chat messages become four and each index drops by one: the
  // user turn is 0, the calls are 1 and the results are 2 and 3.
  ASSERT_EQ(messages.size(), 4u);
  const json::array& user = messages[0].at("content").as_array();
  EXPECT_EQ(
      user[1],
      BodyVal(
          R"({"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"QUJD"}})"));
  EXPECT_EQ(user[2].at("type"), "document");
  EXPECT_EQ(messages[1].at("content").as_array()[0],
            BodyVal(R"({"type":"tool_use","id":"c1","name":"move","input":{"x":1}})"));
  // A tool result travels as a user message, and its content stays the original text instead of
  // being decoded to an object.
  EXPECT_EQ(
      messages[2],
      BodyVal(
          R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"{\"ok\":true}"}]})"));
  // The schema moves from "parameters" to "input_schema", "strict" is dropped, and the single tool
  // here also carries a cache mark.
  EXPECT_EQ(
      claude.at("tools"),
      BodyVal(
          R"([{"name":"move","description":"d","input_schema":{"type":"object"},"cache_control":{"type":"ephemeral"}}])"));
  EXPECT_EQ(claude.at("tool_choice"), BodyVal(R"({"type":"tool","name":"move"})"));
  EXPECT_FALSE(claude.contains("model"));
  // The chat body passed in does hold this member, so its absence shows that ClaudeAgentBody
  // leaves it behind.
  EXPECT_FALSE(claude.contains("parallel_tool_calls"));
}

TEST(AgentBodiesTest, ResponsesBodyKeepsEveryCallAsItsOwnItem) {
  json::object body = CanonicalAgentResponsesBody(Conversation());
  const json::array& input = body.at("input").as_array();
  // Nothing is folded or moved out: the seven items keep their places, with the system message at
  // index 0.
  ASSERT_EQ(input.size(), 7u);
  // This form holds the image address as a plain string, where the chat form wraps it in an
  // object.
  EXPECT_EQ(input[1].at("content").as_array()[1],
            BodyVal(R"({"type":"input_image","image_url":"data:image/jpeg;base64,QUJD"})"));
  EXPECT_EQ(
      input[1].at("content").as_array()[2],
      BodyVal(
          R"({"type":"input_file","filename":"a.pdf","file_data":"data:application/pdf;base64,UERG"})"));
  for (int i = 2; i <= 4; ++i) EXPECT_EQ(input[i].at("type"), "function_call");
  EXPECT_EQ(input[5],
            BodyVal(R"({"type":"function_call_output","call_id":"c1","output":"{\"ok\":true}"})"));
  // The members of "function" are lifted to the level of the tool itself, and "strict" is kept.
  EXPECT_EQ(
      body.at("tools"),
      BodyVal(
          R"([{"name":"move","description":"d","parameters":{"type":"object"},"strict":true,"type":"function"}])"));
  // The canonical choice already has the flat shape used here, so it comes out equal to the input.
  EXPECT_EQ(body.at("tool_choice"), BodyVal(R"({"type":"function","name":"move"})"));
  EXPECT_EQ(body.at("prompt_cache_key"), "k1");
}

TEST(AgentBodiesTest, GeminiBodyNamesResultsAfterEarlierCalls) {
  json::object body = CanonicalAgentGeminiBody(Conversation());
  const json::array& contents = body.at("contents").as_array();
  // Calls are not folded here either: one user turn, three calls and two results make six
  // contents.
  ASSERT_EQ(contents.size(), 6u);  // the system message moved out
  EXPECT_EQ(body.at("systemInstruction"), BodyVal(R"({"parts":[{"text":"be brief"}]})"));
  EXPECT_EQ(contents[0].at("parts").as_array()[1],
            BodyVal(R"({"inlineData":{"mimeType":"image/jpeg","data":"QUJD"}})"));
  // Undecodable arguments become an empty object, as in Claude form.
  EXPECT_EQ(contents[2].at("parts").as_array()[0],
            BodyVal(R"({"functionCall":{"id":"c2","name":"grow","args":{}}})"));
  // The signature sits on the part, beside "functionCall" and not inside it.
  EXPECT_EQ(contents[3].at("parts").as_array()[0].at("thoughtSignature"), "sig");
  // The result item holds only the call id, so the name "move" has to come from the earlier call
  // c1. Its JSON text is decoded and wrapped under "result".
  EXPECT_EQ(
      contents[4].at("parts").as_array()[0],
      BodyVal(
          R"({"functionResponse":{"id":"c1","name":"move","response":{"result":{"ok":true}}}})"));
  // No call has the id "zz", so the name falls back to a fixed word.
  EXPECT_EQ(contents[5].at("parts").as_array()[0].at("functionResponse").at("name"), "tool_result");
  EXPECT_EQ(
      body.at("tools"),
      BodyVal(
          R"([{"functionDeclarations":[{"name":"move","description":"d","parameters":{"type":"object"}}]}])"));
  // Naming one function becomes mode ANY with a list of one allowed name.
  EXPECT_EQ(body.at("toolConfig"),
            BodyVal(R"({"functionCallingConfig":{"mode":"ANY","allowedFunctionNames":["move"]}})"));
}

TEST(AgentBodiesTest, GeminiWithoutToolsHasNoToolConfigEvenWhenRequired) {
  // An empty tool list counts as no tools. With no function to call, the "required" choice is left
  // out along with the list.
  json::object body = CanonicalAgentGeminiBody(BodyObj(
      R"({"messages":[{"role":"user","content":"hi"}],"tools":[],"toolChoice":"required"})"));
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_FALSE(body.contains("toolConfig"));
  EXPECT_EQ(body.at("contents"), BodyVal(R"([{"role":"user","parts":[{"text":"hi"}]}])"));
}

TEST(AgentBodiesTest, ContentPartsPerTarget) {
  struct Case {
    std::string part;
    std::string target;
    std::string want;
  };
  // Pairs worth noting: a remote PDF goes to Claude as "name: url" text but to Gemini as file
  // data; the remote image part states no type, yet Gemini gets image/png; and a file part whose
  // data URL holds an image reaches Claude as an image, not a document.
  const Case cases[] = {
      {R"({"type":"image_url","image_url":{"url":"https://x/a.png"}})", "claude",
       R"({"type":"image","source":{"type":"url","url":"https://x/a.png"}})"},
      {R"({"type":"image_url","image_url":{"url":"https://x/a.png"}})", "gemini",
       R"({"fileData":{"fileUri":"https://x/a.png","mimeType":"image/png"}})"},
      {R"({"type":"file_url","file_url":{"url":"https://x/a.pdf","name":"a.pdf","mimeType":"application/pdf"}})",
       "claude", R"({"type":"text","text":"a.pdf: https://x/a.pdf"})"},
      {R"({"type":"file_url","file_url":{"url":"https://x/a.pdf","name":"a.pdf","mimeType":"application/pdf"}})",
       "chat", R"({"type":"file","file":{"filename":"a.pdf","file_url":"https://x/a.pdf"}})"},
      {R"({"type":"file_url","file_url":{"url":"https://x/a.pdf","name":"a.pdf","mimeType":"application/pdf"}})",
       "gemini", R"({"fileData":{"fileUri":"https://x/a.pdf","mimeType":"application/pdf"}})"},
      // A data URL that is not base64 still goes as file data on the OpenAI forms.
      {R"({"type":"file_url","file_url":{"url":"data:text/plain,hi","name":"n","mimeType":"text/plain"}})",
       "responses", R"({"type":"input_file","filename":"n","file_data":"data:text/plain,hi"})"},
      {R"({"type":"file_url","file_url":{"url":"data:image/png;base64,QQ","name":"n","mimeType":"image/png"}})",
       "claude",
       R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"QQ"}})"},
      {R"({"type":"text","text":"t"})", "gemini", R"({"text":"t"})"},
      {R"({"type":"text","text":"t"})", "responses", R"({"type":"input_text","text":"t"})"},
  };
  for (const Case& c : cases) {
    // Each part is wrapped in a list of one, since a content value is either a string or a list of
    // parts.
    json::value content = json::array{BodyVal(c.part)};
    json::value got = CanonicalAgentContent(&content, c.target);
    EXPECT_EQ(got, json::array{BodyVal(c.want)}) << c.target << " " << c.part;
  }
  json::value plain = "hello";
  // Gemini has no bare string form for parts, so plain text is wrapped there, while the chat form
  // returns it as it is.
  EXPECT_EQ(CanonicalAgentContent(&plain, "gemini"), BodyVal(R"([{"text":"hello"}])"));
  EXPECT_EQ(CanonicalAgentContent(&plain, "chat"), plain);
  EXPECT_EQ(CanonicalAgentContent(nullptr, "claude"), json::value(""));
}

TEST(AgentBodiesTest, ClaudeToolChoiceAndInput) {
  struct Case {
    std::string choice;
    std::string want;
  };
  // The tool name may sit under "function" or at the top level. A word is matched after trimming
  // and without regard to case, so "Required " gives "any". An object without a name, a null and a
  // number all end as "auto".
  const Case cases[] = {
      {R"({"type":"function","function":{"name":"f"}})", R"({"type":"tool","name":"f"})"},
      {R"({"name":"g"})", R"({"type":"tool","name":"g"})"},
      {R"("Required ")", R"({"type":"any"})"},
      {R"("none")", R"({"type":"auto"})"},
      {R"(null)", R"({"type":"auto"})"},
      {R"({"type":"function"})", R"({"type":"auto"})"},
      {R"(3)", R"({"type":"auto"})"},
  };
  for (const Case& c : cases) {
    json::value choice = BodyVal(c.choice);
    EXPECT_EQ(ClaudeToolChoice(&choice), BodyVal(c.want)) << c.choice;
  }
  json::value text = "not json";
  EXPECT_EQ(ClaudeToolInput(&text), text);
  json::value encoded = R"({"a":1})";
  EXPECT_EQ(ClaudeToolInput(&encoded), BodyVal(R"({"a":1})"));
  // This text decodes to JSON null, which is not accepted as a tool input, so the text itself
  // comes back.
  json::value null_text = "null";
  EXPECT_EQ(ClaudeToolInput(&null_text), null_text);
  EXPECT_EQ(ClaudeToolInput(nullptr), json::object());
}

TEST(AgentBodiesTest, ClaudeBodyToolChoicePresenceFollowsTheChatBody) {
  // An absent choice stays absent, but a present null is treated as a choice and becomes "auto".
  EXPECT_FALSE(ClaudeAgentBody(BodyObj(R"({"messages":[]})")).contains("tool_choice"));
  EXPECT_EQ(ClaudeAgentBody(BodyObj(R"({"messages":[],"tool_choice":null})")).at("tool_choice"),
            BodyVal(R"({"type":"auto"})"));
  // Text beside tool calls gives way to the tool-use blocks.
  json::object claude = ClaudeAgentBody(BodyObj(
      R"({"messages":[{"role":"assistant","content":"thinking aloud","tool_calls":[{"id":"a","function":{"name":"f","arguments":"{}"}}]}]})"));
  EXPECT_EQ(claude.at("messages").as_array()[0].at("content"),
            BodyVal(R"([{"type":"tool_use","id":"a","name":"f","input":{}}])"));
}

TEST(AgentBodiesTest, DataURLsAndTexts) {
  EXPECT_TRUE(CanonicalAgentDataURL("data:image/png;base64,QQ").ok);
  EXPECT_FALSE(CanonicalAgentDataURL("data:;base64,QQ").ok);
  EXPECT_FALSE(CanonicalAgentDataURL("data:image/png;base64,").ok);
  EXPECT_FALSE(CanonicalAgentDataURL("https://x").ok);
  // The part of type "other" adds neither text nor a separator, so the joined string ends with the
  // file entry.
  json::value parts = BodyVal(
      R"([{"type":"text","text":"a"},{"type":"image_url","image_url":{"url":"u"}},{"type":"file_url","file_url":{"name":"n","url":"v"}},{"type":"other"}])");
  EXPECT_EQ(CanonicalAgentText(&parts), "a\nu\nn: v");
  // One element that is not an object empties the whole list; the valid call before it is not
  // kept.
  json::value mixed = BodyVal(R"([{"id":"a"}, 1])");
  EXPECT_TRUE(CanonicalAgentToolCalls(&mixed).empty());
}

}  // namespace
}  // namespace zolvex::generation
