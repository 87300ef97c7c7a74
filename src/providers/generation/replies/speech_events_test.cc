/*
 * Runs ReadSpeechAudioEvents over hand-written event streams and checks the joined audio or the
 * exact error text. The bodies are put together from a helper for audio chunks and from literal
 * events, so each case shows the whole input the reader gets. Both cases that carry a link expect
 * an error.
 */
#include "providers/generation/replies/speech_events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/kernel/base64.h"

namespace zolvex::generation {
namespace {

std::string Delta(std::string_view bytes) {
  return "data: {\"type\":\"speech.audio.delta\",\"audio\":\"" + Base64Encode(bytes) + "\"}\n\n";
}

TEST(SpeechAudioEvents, ChunksAreJoinedUntilTheDoneEvent) {
  // The chunk after "ID3" has CRLF line ends and its JSON object is split over two data lines. An
  // unknown event type is skipped, "[DONE]" does not stand in for the done event, and "error":null
  // is no failure.
  const std::string body = ": comment\n\n" + Delta("ID3") +
                           "event: x\r\ndata: {\"type\":\"speech.audio.delta\",\r\n"
                           "data:  \"audio\":\"" +
                           Base64Encode("-mp3") +
                           "\"}\r\n\r\n"
                           "data: {\"type\":\"other\"}\n\ndata: [DONE]\n\n"
                           "data: {\"type\":\"speech.audio.done\",\"error\":null}\n\n";
  auto got = ReadSpeechAudioEvents(Context::Background(), body);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->body, "ID3-mp3");
  EXPECT_EQ(got->content_type, "audio/mpeg");
}

// Chunks come padded, as standard base64 is written, whatever their length;
// unpadded ones are read too.
TEST(SpeechAudioEvents, PaddedAndUnpaddedChunksAreRead) {
  auto padded = [](std::string_view bytes) {
    std::string text = Base64Encode(bytes);
    // Fills up to a multiple of four: "bc" encodes to the three characters "YmM" and gets one "=".
    // The outer % 4 keeps a text whose length already fits, such as that of "efg", from getting
    // four.
    text.append((4 - text.size() % 4) % 4, '=');
    return "data: {\"type\":\"speech.audio.delta\",\"audio\":\"" + text + "\"}\n\n";
  };
  const std::string body = padded("ID3a") + padded("bc") + Delta("d") + padded("efg") +
                           "data: {\"type\":\"speech.audio.done\"}\n\n";
  auto got = ReadSpeechAudioEvents(Context::Background(), body);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->body, "ID3abcdefg");
}

TEST(SpeechAudioEvents, BrokenStreamsEndWithTheirReason) {
  const std::string done = "data: {\"type\":\"speech.audio.done\"}\n\n";
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  // Where an event is broken, a done event still follows it, so the expected text cannot come from
  // a missing end. In "padding inside" each "YQ==" would decode to "a" by itself; the two in one
  // chunk are refused.
  const std::vector<Case> cases = {
      {"no done event", Delta("a"),
       "音乐生成连接中断，未收到完成结果；请先检查原任务，避免重复付费"},
      {"error member", Delta("a") + "data: {\"type\":\"x\",\"error\":{\"code\":1}}\n\n" + done,
       "音乐生成失败，请查看任务详情"},
      {"delta after done", done + Delta("a"), "音频完成后收到额外内容"},
      {"second done", done + done, "收到重复的音频完成事件"},
      {"bad base64", "data: {\"type\":\"speech.audio.delta\",\"audio\":\"@@\"}\n\n" + done,
       "音频事件编码无效"},
      {"padding inside",
       "data: {\"type\":\"speech.audio.delta\",\"audio\":\"YQ==YQ==\"}\n\n" + done,
       "音频事件编码无效"},
      {"nothing buffered", done, "音乐生成结果为空"},
      {"link beside chunks",
       Delta("a") + "data: {\"type\":\"speech.audio.done\",\"audio_url\":\"https://x.test/a\"}\n\n",
       "音乐生成结果地址无效"},
      {"link not http",
       "data: {\"type\":\"speech.audio.done\",\"audio_url\":\"file:///etc/passwd\"}\n\n",
       "音乐生成结果地址无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ReadSpeechAudioEvents(Context::Background(), c.body);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
  }
  // Stands apart from the table because only the start of the text is compared; the parser's own
  // reason follows the colon.
  auto unparsable = ReadSpeechAudioEvents(Context::Background(), "data: {oops\n\n" + done);
  ASSERT_FALSE(unparsable);
  EXPECT_TRUE(unparsable.error().Text().starts_with("音频事件无法解析："))
      << unparsable.error().Text();
}

}  // namespace
}  // namespace zolvex::generation
