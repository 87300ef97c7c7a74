/*
 * Recognises speech models among channel model records and describes the voices, speed range and
 * usage guidance they offer. The first function returns nothing for a model it does not recognise,
 * otherwise a fixed option set that does not vary with the exact model name; the second turns such
 * a set into JSON.
 */
#include "providers/modelcatalog/audio_options.h"

#include <boost/json.hpp>

#include "base/kernel/text.h"
#include "providers/providerpreset/managed_service.h"
#include "store/model/workspace_records.h"

namespace zolvex::modelcatalog {

std::optional<AudioGenerationOptions> AudioGenerationOptionsFor(const model::ChannelModel& model) {
  std::string_view key = model.model_key;
  // Cuts at the first separator only: "a::MiniMax-Speech-x" gives "MiniMax-Speech-x", while
  // "a::b::c" gives "b::c", which then fails the prefix test.
  size_t sep = key.find("::");
  std::string name = Trim(sep == std::string_view::npos ? key : key.substr(sep + 2));
  // These two compare exactly, so "Audio" is rejected, while the name prefix below matches in any
  // letter case.
  if (model.capability != "audio" || model.protocol != "openai-audio") return std::nullopt;
  if (!ToLowerAscii(name).starts_with("minimax-speech-")) return std::nullopt;
  AudioGenerationOptions o;
  // Same id as the first entry of voices below, which keeps the default among the recommended
  // ones; change them together.
  o.default_voice = "male-qn-qingse";
  o.default_format = "mp3";
  o.allow_custom_voice = true;
  o.speed = {0.5, 2.0, 1.0};
  o.voices = {
      {"male-qn-qingse", "青涩青年", "male", "zh-CN", "青年男声"},
      {"male-qn-jingying", "精英青年", "male", "zh-CN", "成熟、专业男声"},
      {"Chinese (Mandarin)_Gentleman", "温润男声", "male", "zh-CN", "适合平静旁白与叙事"},
      {"female-tianmei", "甜美女性", "female", "zh-CN", "适合柔和、亲切的内容"},
      {"female-chengshu", "成熟女性", "female", "zh-CN", "成年女声"},
      {"Chinese (Mandarin)_Soft_Girl", "柔和少女", "female", "zh-CN", "适合安静、舒缓的内容"},
  };
  // The guidance text below says the same in words, so the two must change together.
  o.instructions_supported = false;
  o.guidance =
      "audioVoice 使用推荐列表中的真实 ID，或用户提供的有效自定义音色 ID；不要根据自然语言风格编造 "
      "ID。当前 MiniMax speech 兼容路径未接入 audioInstructions "
      "自由朗读指令，不能依赖它控制情绪或音高；用音色与 audioSpeed "
      "选择表达，混音音量在时间线设置。prompt "
      "只放要读出的台词，不要混入朗读要求。推荐音色来自官方目录，实际可用性由配置的渠道决定。";
  o.source = providerpreset::kSpeechVoiceCatalogSource;
  return o;
}

// Voices keep their order, and an empty list still yields an empty "voices" array, not a missing
// key.
boost::json::value AudioGenerationOptionsToJson(const AudioGenerationOptions& o) {
  boost::json::array voices;
  for (const AudioVoiceOption& v : o.voices)
    voices.push_back(boost::json::object{{"id", v.id},
                                         {"name", v.name},
                                         {"gender", v.gender},
                                         {"language", v.language},
                                         {"description", v.description}});
  return boost::json::object{
      {"defaultVoice", o.default_voice},
      {"defaultFormat", o.default_format},
      {"allowCustomVoice", o.allow_custom_voice},
      {"speed",
       boost::json::object{
           {"min", o.speed.min}, {"max", o.speed.max}, {"default", o.speed.default_value}}},
      {"voices", std::move(voices)},
      {"instructionsSupported", o.instructions_supported},
      {"guidance", o.guidance},
      {"source", o.source},
  };
}

}  // namespace zolvex::modelcatalog
