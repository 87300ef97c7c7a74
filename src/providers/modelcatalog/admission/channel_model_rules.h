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

#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "providers/modelcatalog/ascii_fold.h"
#include "providers/modelcatalog/capability_config.h"
#include "providers/modelcatalog/image_task.h"
#include "providers/modelcatalog/task_input.h"
#include "providers/modelcatalog/video_task.h"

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

namespace channel_model_rules_internal {

// Whether the `n` (more than 64) bytes at `kept`, which starts a cache
// line, and at `text` are the same.
bool SameLongText(const char* kept, const char* text, size_t n);

// A stored document as a slot keeps it: on a cache line of its own, as
// SameLongText reads it.
class KeptText {
 public:
  KeptText() = default;
  explicit KeptText(std::string_view text);

  size_t size() const { return size_; }
  // Exactly `text`, every byte compared.
  [[gnu::always_inline]] bool Same(std::string_view text) const {
    if (text.size() != size_) return false;
    if (size_ <= 64) return SameText(std::string_view(bytes_.get(), size_), text);
    return SameLongText(bytes_.get(), text.data(), size_);
  }

 private:
  static constexpr std::align_val_t kLine{64};
  struct Free {
    void operator()(char* p) const { ::operator delete(p, kLine); }
  };
  std::unique_ptr<char, Free> bytes_;
  size_t size_ = 0;
};

// One model's rules and everything they were made from.
struct Slot {
  KeptText document;
  std::string protocol;
  std::string model_key;  // the key the provider knows the model by
  std::unique_ptr<ChannelModelRules> rules;

  [[gnu::always_inline]] bool Holds(std::string_view doc, std::string_view proto,
                                    std::string_view key) const {
    return document.size() == doc.size() && SameText(protocol, proto) && SameText(model_key, key) &&
           document.Same(doc);
  }
};

// The slot this thread found last, or null. Constant-initialised, so a
// read is one load from the thread's block, with no initialising call.
inline constinit thread_local Slot* last_found = nullptr;

// Every other slot of this thread, then a new one.
ChannelModelRules& FindOrMake(std::string_view document, std::string_view protocol,
                              std::string_view model_key);

}  // namespace channel_model_rules_internal

// The rules of the model made from `document` (the stored capability
// document), `protocol` and `model_key` (the key the provider knows the
// model by), made now or found again among this thread's. Tasks come in
// runs on one model: the last one found is asked first, in line.
[[gnu::always_inline]] inline ChannelModelRules& RulesForChannelModel(std::string_view document,
                                                                      std::string_view protocol,
                                                                      std::string_view model_key) {
  namespace internal = channel_model_rules_internal;
  if (internal::Slot* s = internal::last_found; s && s->Holds(document, protocol, model_key))
    return *s->rules;
  return internal::FindOrMake(document, protocol, model_key);
}

}  // namespace zolvex::modelcatalog
