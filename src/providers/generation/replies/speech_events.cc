/*
 * Turns a complete server-sent event body into one audio reply. The body is cut into events, the
 * data lines of each are joined and parsed as JSON, and the decoded chunks are appended in order
 * until a completion event arrives. The result is either those inline bytes or a download from the
 * address in the completion event, never both. The context is used only for that download.
 */
#include "providers/generation/replies/speech_events.h"

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "base/kernel/base64.h"
#include "base/kernel/text.h"
#include "providers/generation/media.h"
#include "providers/generation/runtime.h"
#include "providers/generation/transport/http.h"

namespace zolvex::generation {
namespace {

// Splits at every blank line ("\n\n", with an optional "\r" before either
// line break).
std::vector<std::string_view> SpeechEventBlocks(std::string_view body) {
  // The blocks are views into body and hold no copy. "a\r\n\r\nb" gives "a" and "b": the break is
  // found at index 2, the end steps back over the "\r" to 1, and the next block starts at 5.
  std::vector<std::string_view> blocks;
  size_t start = 0;
  size_t i = 0;
  while (i < body.size()) {
    if (body[i] == '\n') {
      size_t next = i + 1;
      if (next < body.size() && body[next] == '\r') ++next;
      if (next < body.size() && body[next] == '\n') {
        // The i > start test keeps the look-back inside the current block, and at index 0 inside
        // the body.
        size_t end = (i > start && body[i - 1] == '\r') ? i - 1 : i;
        blocks.push_back(body.substr(start, end - start));
        start = next + 1;
        i = start;
        continue;
      }
    }
    ++i;
  }
  // A last event with no blank line after it is still returned.
  if (start < body.size()) blocks.push_back(body.substr(start));
  return blocks;
}

// The joined "data:" lines of one event, each trimmed.
std::string SpeechEventData(std::string_view block) {
  std::string text(block);
  std::string joined;
  bool first = true;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line =
        std::string_view(text).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("data:")) {
      // Uses a flag and not joined.empty(), so an empty first data line still contributes its line
      // break.
      if (!first) joined.push_back('\n');
      joined += Trim(line.substr(5));
      first = false;
    }
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return joined;
}

std::string StringMember(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  // A member of another type reads the same as a missing one.
  if (v == nullptr || !v->is_string()) return "";
  return std::string(v->get_string());
}

}  // namespace

zolvex::Result<BinaryReply> ReadSpeechAudioEvents(const Context& ctx, std::string_view body) {
  std::string audio;
  bool done = false;
  std::string audio_url;
  for (std::string_view block : SpeechEventBlocks(body)) {
    std::string data = SpeechEventData(block);
    // Blocks without data are skipped. "[DONE]" does not count as completion; only the
    // speech.audio.done event does.
    if (data.empty() || data == "[DONE]") continue;
    boost::system::error_code ec;
    boost::json::value parsed = boost::json::parse(data, ec);
    if (ec || !parsed.is_object()) {
      Error cause = Error::New(ec ? ec.message() : std::string("event is not a JSON object"));
      return Fail(Error::WithIdentity(Error::New("音频事件无法解析：" + cause.Text()), cause));
    }
    const boost::json::object& event = parsed.get_object();
    const std::string type = StringMember(event, "type");
    const boost::json::value* err = event.if_contains("error");
    // An "error" member that is null is not a failure.
    if ((err != nullptr && !err->is_null()) || type == "error") {
      return Fail("音乐生成失败，请查看任务详情");
    }
    if (type == "speech.audio.delta") {
      if (done) return Fail("音频完成后收到额外内容");
      // Providers send each chunk in padded standard base64; a chunk
      // without its padding is still read.
      const std::string text = StringMember(event, "audio");
      auto chunk = Base64DecodePadded(text);
      if (!chunk) chunk = Base64Decode(text);
      if (!chunk) return Fail("音频事件编码无效");
      audio += *chunk;
    } else if (type == "speech.audio.done") {
      if (done) return Fail("收到重复的音频完成事件");
      done = true;
      audio_url = StringMember(event, "audio_url");
    }
  }
  // Chunks already received are discarded here, so a cut-off stream never passes as a finished,
  // shorter recording.
  if (!done) return Fail("音乐生成连接中断，未收到完成结果；请先检查原任务，避免重复付费");
  if (!audio_url.empty()) {
    // An address together with inline audio is refused, and the address is checked before anything
    // is fetched.
    if (!audio.empty() || !IsPublicMediaURL(audio_url)) return Fail("音乐生成结果地址无效");
    return GetExternalBinary(WithRequestKind(ctx, "download"), audio_url);
  }
  if (audio.empty()) return Fail("音乐生成结果为空");
  return BinaryReply{std::move(audio), "audio/mpeg"};
}

}  // namespace zolvex::generation
