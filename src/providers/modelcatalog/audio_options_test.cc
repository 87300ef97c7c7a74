#include "providers/modelcatalog/audio_options.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "providers/providerpreset/managed_service.h"
#include "store/model/workspace_records.h"

namespace zolvex::modelcatalog {
namespace {

model::ChannelModel Speech(std::string key, std::string capability = "audio",
                           std::string protocol = "openai-audio") {
  model::ChannelModel m;
  m.model_key = std::move(key);
  m.capability = std::move(capability);
  m.protocol = std::move(protocol);
  return m;
}

TEST(AudioOptionsTest, OnlyMiniMaxSpeechOnTheAudioProtocol) {
  EXPECT_TRUE(AudioGenerationOptionsFor(Speech("minimax:: MiniMax-Speech-02-HD")));
  EXPECT_TRUE(AudioGenerationOptionsFor(Speech("minimax-speech-2.5")));
  EXPECT_FALSE(AudioGenerationOptionsFor(Speech("minimax::minimax-speech-02", "Audio")));
  EXPECT_FALSE(
      AudioGenerationOptionsFor(Speech("minimax::minimax-speech-02", "audio", "async-audio")));
  EXPECT_FALSE(AudioGenerationOptionsFor(Speech("minimax-speech")));
  EXPECT_FALSE(AudioGenerationOptionsFor(Speech("other::tts-1")));
}

TEST(AudioOptionsTest, Record) {
  auto options = AudioGenerationOptionsFor(Speech("minimax-speech-02"));
  ASSERT_TRUE(options);
  EXPECT_EQ(options->default_voice, "male-qn-qingse");
  ASSERT_EQ(options->voices.size(), 6u);
  EXPECT_EQ(options->voices[5].id, "Chinese (Mandarin)_Soft_Girl");
  EXPECT_EQ(options->source, providerpreset::kSpeechVoiceCatalogSource);
  auto v = AudioGenerationOptionsToJson(*options);
  const auto& o = v.as_object();
  EXPECT_EQ(o.size(), 8u);
  EXPECT_EQ(o.at("speed").as_object().at("max").as_double(), 2.0);
  EXPECT_FALSE(o.at("instructionsSupported").as_bool());
  EXPECT_TRUE(o.at("guidance").as_string().starts_with("audioVoice 使用推荐列表中的真实 ID"));
  // Each call builds its own record.
  options->voices.clear();
  EXPECT_EQ(AudioGenerationOptionsFor(Speech("minimax-speech-02"))->voices.size(), 6u);
}

}  // namespace
}  // namespace zolvex::modelcatalog
