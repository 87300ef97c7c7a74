#include "modelcatalog/admission/channel_model_rules.h"

#include <array>
#include <memory>
#include <string>

#include "modelcatalog/ascii_fold.h"
#include "modelcatalog/capability_normalize.h"
#include "modelcatalog/image_capability.h"

namespace zolvex::modelcatalog {

ChannelModelRules::ChannelModelRules(std::string_view document, std::string_view protocol,
                                     std::string_view model_key) {
  auto decoded = DecodeModelCapabilityConfig(document);
  decoded_ = decoded.has_value();
  if (!decoded_) return;
  const std::optional<ModelCapabilityConfig>& doc = *decoded;
  std::optional<ImageCapabilityConfig> image;
  if (doc && doc->image) {
    image = doc->image;
  } else {
    image = DefaultImageCapabilityConfig(protocol, model_key);
  }
  image_ = ApplyModelSpecificImageCapability(image, protocol, model_key);
  has_video_ = doc && doc->video;
  if (!has_video_) return;
  auto normalized =
      NormalizeModelCapabilityConfigForModel(kCapabilityVideo, protocol, model_key, doc);
  if (normalized && *normalized && (*normalized)->video) video_ = std::move((*normalized)->video);
}

const ImageTaskRules& ChannelModelRules::Image(const TaskConfig& route) {
  if (!image_rules_ || !image_rules_->Fits(route))
    image_rules_ = ImageTaskRules::Compile(image_, route);
  return *image_rules_;
}

const VideoTaskRules& ChannelModelRules::Video(const TaskConfig& route) {
  if (!video_rules_ || !video_rules_->Fits(route))
    video_rules_ = VideoTaskRules::Compile(video_, route);
  return *video_rules_;
}

ChannelModelRules& RulesForChannelModel(std::string_view document, std::string_view protocol,
                                        std::string_view model_key) {
  struct Slot {
    std::string document;
    std::string protocol;
    std::string model_key;
    std::unique_ptr<ChannelModelRules> rules;

    bool Holds(std::string_view d, std::string_view p, std::string_view m) const {
      return rules && document.size() == d.size() && SameText(protocol, p) &&
             SameText(model_key, m) && SameText(document, d);
    }
  };
  constexpr size_t kSlots = 8;
  thread_local std::array<Slot, kSlots> slots;
  thread_local size_t last = 0;
  thread_local size_t next = 0;
  // Tasks come in runs on one model: the last one found is asked first.
  if (slots[last].Holds(document, protocol, model_key)) return *slots[last].rules;
  for (size_t i = 0; i < kSlots; ++i) {
    if (slots[i].Holds(document, protocol, model_key)) {
      last = i;
      return *slots[i].rules;
    }
  }
  Slot& slot = slots[next];
  slot.rules = std::make_unique<ChannelModelRules>(document, protocol, model_key);
  slot.document = document;
  slot.protocol = protocol;
  slot.model_key = model_key;
  last = next;
  next = (next + 1) % kSlots;
  return *slot.rules;
}

}  // namespace zolvex::modelcatalog
