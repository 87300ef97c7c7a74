// The check of an image task against the image section of its channel
// model, before the task is stored and again before it is sent: reference
// images and their sizes, mask editing, the requested size, quality and
// number of images, and the size and prompt rules of particular families
// (the managed service's hosted models, Seedream, GPT Image 2, Moss).
//
// Pure; safe from any thread. Every refusal is a 400 "invalid_argument"
// AppError with the message the user sees.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/error.h"
#include "modelcatalog/capability_config.h"
#include "modelcatalog/task_input.h"

namespace zolvex::modelcatalog {

Status ValidateImageTask(const std::optional<ImageCapabilityConfig>& section,
                         const TaskInput& task);

bool ImageQualityValueAllowed(const std::vector<std::string>& values, std::string_view quality);
std::string QualityForImageValidation(std::string_view quality, std::string_view default_quality);
// Plain errors whose text is the user's message.
Status ValidateMossImageCustomSize(std::string_view size);
Status ValidateGPTImage2CustomSize(std::string_view size);

}  // namespace zolvex::modelcatalog
