/*
 * Turns a stored capability document into image and video rules and keeps them in thread-local
 * slots, so a lookup takes no lock. It tries the slot found last, then all of them, and on a miss
 * builds new rules over the slot whose turn it is. Decoding and normalising happen once, in the
 * constructor; compiling for a route waits until a task asks for it.
 */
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
  // A document that fails to decode leaves both sections empty and has_video_ false.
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
  // On failure video_ stays empty while has_video_ is already true, so callers can tell an
  // unusable section from an absent one.
  if (normalized && *normalized && (*normalized)->video) video_ = std::move((*normalized)->video);
}

// One compiled image check is kept at a time, so tasks that alternate between two routes compile
// on every switch.
const ImageTaskRules& ChannelModelRules::CompileImage(const TaskConfig& route) {
  image_rules_ = ImageTaskRules::Compile(image_, route);
  return *image_rules_;
}

const VideoTaskRules& ChannelModelRules::CompileVideo(const TaskConfig& route) {
  video_rules_ = VideoTaskRules::Compile(video_, route);
  return *video_rules_;
}

namespace {

struct Slot {
  std::string document;
  std::string protocol;
  std::string model_key;
  std::unique_ptr<ChannelModelRules> rules;

  // An unused slot has null rules and matches nothing. The document's text is compared last, after
  // its size and both keys have matched.
  [[gnu::always_inline]] bool Holds(const ChannelModelKey& key) const {
    return rules && document.size() == key.document.size() && SameText(protocol, key.protocol) &&
           SameText(model_key, key.model_key) && SameText(document, key.document);
  }
};

struct RecentModels {
  static constexpr size_t kSlots = 8;
  std::array<Slot, kSlots> slots;
  size_t last = 0;
  size_t next = 0;
};

thread_local RecentModels recent;

// Every slot but the last one found, then a new one: out of line, so the
// usual hit costs no more than its comparisons.
[[gnu::noinline]] ChannelModelRules& FindOrMake(RecentModels& r, const ChannelModelKey& key) {
  for (size_t i = 0; i < RecentModels::kSlots; ++i) {
    if (r.slots[i].Holds(key)) {
      r.last = i;
      return *r.slots[i].rules;
    }
  }
  // Slots are reused in filling order, not by last use: the ninth distinct model takes slot 0,
  // even if that slot was hit a moment ago.
  Slot& slot = r.slots[r.next];
  slot.rules = std::make_unique<ChannelModelRules>(key.document, key.protocol, key.model_key);
  slot.document = key.document;
  slot.protocol = key.protocol;
  slot.model_key = key.model_key;
  r.last = r.next;
  r.next = (r.next + 1) % RecentModels::kSlots;
  return *slot.rules;
}

}  // namespace

ChannelModelRules& RulesForChannelModel(const ChannelModelKey& key) {
  RecentModels& r = recent;
  // Tasks come in runs on one model: the last one found is asked first.
  if (Slot& s = r.slots[r.last]; s.Holds(key)) return *s.rules;
  return FindOrMake(r, key);
}

}  // namespace zolvex::modelcatalog
