// Small pieces the generation steps share: strings out of the request
// metadata, the request as the capability checks see it (one set of checks
// serves task admission and the executor), the thin checks built on that,
// the reference video probe through the runtime, and a medium written as
// one part of a multipart request under a safe upload file name.
//
// Pure, apart from the functions that change the Input they are given; safe
// from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "base/platform/multipart_writer.h"
#include "providers/generation/types.h"
#include "providers/modelcatalog/task_input.h"

namespace zolvex::generation {

// The value trimmed when it is a string; "" otherwise.
std::string MetadataString(const JsonMap& metadata, std::string_view key);
// The members of an object in their plain text form, trimmed (numbers in
// the shortest general form: 3, 1.5, 1e+06); anything else gives an empty
// map.
std::map<std::string, std::string> MetadataStringValues(const boost::json::value* value);
modelcatalog::TaskInput TaskInputFromZadavu(const Input& input);
// Lets a capability with one allowed resolution fix Config.vquality.
void ApplyFixedVideoResolution(Input& input, const modelcatalog::VideoCapabilityConfig& video);
Status ValidateVideoTask(const modelcatalog::VideoCapabilityConfig& video, const Input& input);
Status ValidateVideoTaskParameters(const modelcatalog::VideoCapabilityConfig& video,
                                   const Input& input);
Status ValidateImageTask(const modelcatalog::ImageCapabilityConfig& image, const Input& input);
// One reference of a video request against the model's reference limits;
// index counts from 0.
Status ValidateVideoReferenceImage(int index, const modelcatalog::VideoReferenceConfig& limits,
                                   const Media& media);
Status ValidateVideoReferenceVideo(int index, const modelcatalog::VideoReferenceConfig& limits,
                                   const Media& media);
// Through the runtime's probe port; "参考视频无法校验，请重新导入" without one.
Status ApplySeedance2VideoProbe(const Context& ctx, int index, Media& media,
                                std::string_view video_bytes, const Config& config);
// "reference-<id>.<ext>": the id's ASCII letters, digits, "-" and "_" (at
// most 64), "reference" when none remain; the extension from the media-type
// table (base/kernel/media_types.h), ".bin" for a type it does not know.
std::string MediaFilename(std::string_view content_type, const Media& media);
// The medium's data URL decoded into one part: a form-data disposition
// with the upload file name and `field_name`, and the normalised media
// type. Errors of the data URL and of the writer are returned.
Status WriteMediaPart(platform::MultipartWriter& writer, std::string_view field_name,
                      const Media& media);

}  // namespace zolvex::generation
