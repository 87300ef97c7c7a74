// The speech options of MiniMax speech models reached through the
// "openai-audio" protocol: default voice and format, the speed range, the
// recommended voices and the guidance for the assistant and the user. The
// public channel catalogue attaches them to the model as "audioOptions".
#pragma once

#include <boost/json/fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace zolvex::model {
struct ChannelModel;
}

namespace zolvex::modelcatalog {

struct AudioSpeedOptions {
  double min = 0;            // "min"
  double max = 0;            // "max"
  double default_value = 0;  // "default"
};

struct AudioVoiceOption {
  std::string id;           // "id"
  std::string name;         // "name"
  std::string gender;       // "gender"
  std::string language;     // "language"
  std::string description;  // "description"
};

struct AudioGenerationOptions {
  std::string default_voice;             // "defaultVoice"
  std::string default_format;            // "defaultFormat"
  bool allow_custom_voice = false;       // "allowCustomVoice"
  AudioSpeedOptions speed;               // "speed"
  std::vector<AudioVoiceOption> voices;  // "voices"
  bool instructions_supported = false;   // "instructionsSupported"
  std::string guidance;                  // "guidance"
  std::string source;                    // "source"
};

// A fresh record for a MiniMax speech model, or nullopt for any other
// model. Pure; safe from any thread.
std::optional<AudioGenerationOptions> AudioGenerationOptionsFor(const model::ChannelModel& model);
boost::json::value AudioGenerationOptionsToJson(const AudioGenerationOptions& options);

}  // namespace zolvex::modelcatalog
