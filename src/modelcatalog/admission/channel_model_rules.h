// The task rules of a stored system channel model: its capability document
// decoded and normalised for the model once, and the image and video checks
// compiled from it. Admission checks every task against the model it names;
// the model's stored row is read again for each task, so its rules are kept
// for the last few models a thread admitted, found again by the stored
// document's text, the protocol and the model key: everything the rules are
// made from. A task whose route (protocol, model, base address, channel,
// capability version) differs from the one the checks were compiled for has
// them compiled again.
//
// Thread-compatible: each thread keeps its own rules, and the reference a
// lookup returns stays valid until that thread's next lookup.
#pragma once

#include <optional>
#include <string_view>

#include "modelcatalog/capability_config.h"
#include "modelcatalog/image_task.h"
#include "modelcatalog/task_input.h"
#include "modelcatalog/video_task.h"

namespace zolvex::modelcatalog {

class ChannelModelRules {
 public:
  // `model_key` is the key the provider knows the model by.
  ChannelModelRules(std::string_view document, std::string_view protocol,
                    std::string_view model_key);

  // The stored document reads as a capability document (a blank one does).
  bool Decoded() const { return decoded_; }
  bool HasVideoSection() const { return has_video_; }
  // The video section passes the model's rules.
  bool VideoUsable() const { return video_.has_value(); }

  // The checks for a task on this route.
  [[gnu::always_inline]] const ImageTaskRules& Image(const TaskConfig& route) {
    if (image_rules_ && image_rules_->Fits(route)) return *image_rules_;
    return CompileImage(route);
  }
  [[gnu::always_inline]] const VideoTaskRules& Video(const TaskConfig& route) {
    if (video_rules_ && video_rules_->Fits(route)) return *video_rules_;
    return CompileVideo(route);
  }

 private:
  const ImageTaskRules& CompileImage(const TaskConfig& route);
  const VideoTaskRules& CompileVideo(const TaskConfig& route);

  bool decoded_ = false;
  bool has_video_ = false;
  // The image section tasks are held to: the stored one or the protocol's
  // defaults, with the model's family rules applied.
  std::optional<ImageCapabilityConfig> image_;
  std::optional<VideoCapabilityConfig> video_;  // normalised for the model
  std::optional<ImageTaskRules> image_rules_;
  std::optional<VideoTaskRules> video_rules_;
};

// What a channel model's rules are made from.
struct ChannelModelKey {
  std::string_view document;
  std::string_view protocol;
  std::string_view model_key;  // the key the provider knows the model by
};

// The rules of the model, made now or found again among this thread's.
ChannelModelRules& RulesForChannelModel(const ChannelModelKey& key);

}  // namespace zolvex::modelcatalog
