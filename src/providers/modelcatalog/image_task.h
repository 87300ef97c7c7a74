// The check of an image task against the image section of its channel
// model, before the task is stored and again before it is sent: reference
// images and their sizes, mask editing, the requested size, quality and
// number of images, and the size and prompt rules of particular families
// (the managed service's hosted models, Seedream, GPT Image 2, Moss).
//
// ImageTaskRules is a section compiled once for the tasks of one route:
// admission holds it per channel model, and ValidateImageTask keeps the
// last few a thread compiled, found again by value.
//
// Pure; safe from any thread. Every refusal is a 400 "invalid_argument"
// AppError with the message the user sees.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"
#include "providers/modelcatalog/ascii_fold.h"
#include "providers/modelcatalog/capability_config.h"
#include "providers/modelcatalog/task_input.h"

namespace zolvex::modelcatalog {

// An image section (or none) compiled for the tasks of one route: the
// protocol, model and base address of a task's configuration and whether
// its capability is versioned, all that the check reads of the
// configuration besides the task's own choices. The family rules, the
// hosted contract and the words of sizes and qualities are worked out
// once, so a check parses only the task's own texts. Copies share one
// immutable compiled form.
class ImageTaskRules {
 public:
  static ImageTaskRules Compile(const std::optional<ImageCapabilityConfig>& section,
                                const TaskConfig& route);

  // Whether a task with this configuration is on the compiled route.
  [[gnu::always_inline]] bool Fits(const TaskConfig& config) const {
    return Versioned(config) == versioned_ && SameText(config.interface_type, interface_type_) &&
           SameText(config.model, model_) && SameText(config.base_url, base_url_);
  }
  // ValidateImageTask over the compiled section, for a task that fits.
  Status Check(const TaskInput& task) const;

  struct Rep;

 private:
  ImageTaskRules(std::shared_ptr<const Rep> rep, const TaskConfig& route);
  static bool Versioned(const TaskConfig& config) {
    return config.image_capabilities_version && !config.image_capabilities_version->empty();
  }

  // The route, held here rather than in the compiled form: every task
  // compares it before its check.
  std::string interface_type_;
  std::string model_;
  std::string base_url_;
  bool versioned_ = false;
  std::shared_ptr<const Rep> rep_;
};

Status ValidateImageTask(const std::optional<ImageCapabilityConfig>& section,
                         const TaskInput& task);
// The output count step of ValidateImageTask alone, against a section as
// it is (no family rule or hosted contract applied here).
Status ValidateImageOutputCount(const ImageCapabilityConfig& section, const TaskInput& task);

bool ImageQualityValueAllowed(const std::vector<std::string>& values, std::string_view quality);
std::string QualityForImageValidation(std::string_view quality, std::string_view default_quality);
// Plain errors whose text is the user's message.
Status ValidateMossImageCustomSize(std::string_view size);
Status ValidateGPTImage2CustomSize(std::string_view size);

}  // namespace zolvex::modelcatalog
