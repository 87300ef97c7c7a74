/*
 * Translates a generation request into the form the capability checks take, and turns reference
 * media into multipart parts. The checks on a whole task go through TaskInputFromZadavu, which
 * copies the Input into a modelcatalog::TaskInput, so what it does not copy is invisible to them.
 * The checks on a single reference need only RefOf. Both conversions produce copies, so a change
 * the catalog makes reaches the caller only where it is copied back by hand. Uploads take a
 * separate path: WriteMediaPart decodes the medium, names it with MediaFilename, then writes
 * headers and bytes.
 */
#include "providers/generation/helpers.h"

#include <boost/json.hpp>

#include "base/kernel/json.h"
#include "base/kernel/media_types.h"
#include "base/kernel/text.h"
#include "base/platform/media_type.h"
#include "providers/generation/media.h"
#include "providers/generation/runtime.h"
#include "providers/modelcatalog/image_task.h"
#include "providers/modelcatalog/video_task.h"

namespace zolvex::generation {
namespace {

// The medium's id and data_url stay behind: a check sees where the medium is stored and its
// measurements, not its content.
modelcatalog::MediaRef RefOf(const Media& m) {
  modelcatalog::MediaRef r;
  r.url = m.url;
  r.storage_key = m.storage_key;
  r.bytes = m.bytes;
  r.width = static_cast<int>(m.width);
  r.height = static_cast<int>(m.height);
  r.duration_ms = m.duration_ms;
  return r;
}

std::vector<modelcatalog::MediaRef> RefsOf(const std::vector<Media>& list) {
  std::vector<modelcatalog::MediaRef> out;
  for (const Media& m : list) out.push_back(RefOf(m));
  return out;
}

}  // namespace

std::string MetadataString(const JsonMap& metadata, std::string_view key) {
  return modelcatalog::MetadataString(metadata.get(), key);
}

std::map<std::string, std::string> MetadataStringValues(const boost::json::value* value) {
  std::map<std::string, std::string> out;
  if (!value || !value->is_object()) return out;
  for (const auto& [k, v] : value->as_object()) out[std::string(k)] = Trim(StringValue(&v));
  return out;
}

modelcatalog::TaskInput TaskInputFromZadavu(const Input& input) {
  modelcatalog::TaskInput t;
  t.mode = input.mode;
  t.prompt = input.prompt;
  const Config& c = input.config;
  t.config.image_capabilities_version = c.image_capabilities_version;
  t.config.video_capabilities_version = c.video_capabilities_version;
  t.config.channel_id = c.channel_id;
  t.config.channel_model_key = c.channel_model_key;
  t.config.model = c.model;
  t.config.interface_type = c.interface_type;
  t.config.api_format = c.api_format;
  t.config.base_url = c.base_url;
  t.config.size = c.size;
  t.config.quality = c.quality;
  // The count and the seconds go over as text, so reading them as numbers is left to the catalog.
  t.config.count = c.count.text;
  t.config.video_seconds = c.video_seconds.text;
  t.config.vquality = c.vquality;
  t.config.capability_config = c.capability_config;
  t.config.system_prompt = c.system_prompt;
  // Must match how ImagePrompt in image_runner.cc joins the two: trimmed system prompt, two
  // newlines (the 2 below), then the prompt untrimmed. The sizes are UTF-8 bytes, not characters:
  // system "你好" with prompt "hello" gives 6 + 2 + 5 = 13.
  std::string system = Trim(c.system_prompt);
  t.config.composed_prompt_bytes = static_cast<int64_t>(
      system.empty() ? input.prompt.size() : system.size() + 2 + input.prompt.size());
  t.reference_images = RefsOf(input.reference_images);
  t.reference_videos = RefsOf(input.reference_videos);
  t.reference_audios = RefsOf(input.reference_audios);
  if (input.mask) t.mask = RefOf(*input.mask);
  if (input.metadata) t.metadata = *input.metadata.get();
  return t;
}

void ApplyFixedVideoResolution(Input& input, const modelcatalog::VideoCapabilityConfig& video) {
  // The catalog changes a temporary copy; vquality is the one field taken back, so the rest of the
  // caller's Input stays as it was.
  modelcatalog::TaskInput t = TaskInputFromZadavu(input);
  modelcatalog::ApplyFixedVideoResolution(&t, &video);
  input.config.vquality = t.config.vquality;
}

Status ValidateVideoTask(const modelcatalog::VideoCapabilityConfig& video, const Input& input) {
  return modelcatalog::ValidateVideoTask(video, TaskInputFromZadavu(input));
}

Status ValidateVideoTaskParameters(const modelcatalog::VideoCapabilityConfig& video,
                                   const Input& input) {
  return modelcatalog::ValidateVideoTaskParameters(video, TaskInputFromZadavu(input));
}

Status ValidateImageTask(const modelcatalog::ImageCapabilityConfig& image, const Input& input) {
  return modelcatalog::ValidateImageTask(image, TaskInputFromZadavu(input));
}

Status ValidateVideoReferenceImage(int index, const modelcatalog::VideoReferenceConfig& limits,
                                   const Media& media) {
  return modelcatalog::ValidateVideoReferenceImage(index, RefOf(media), limits);
}

Status ValidateVideoReferenceVideo(int index, const modelcatalog::VideoReferenceConfig& limits,
                                   const Media& media) {
  return modelcatalog::ValidateVideoReferenceVideo(index, RefOf(media), limits);
}

Status ApplySeedance2VideoProbe(const Context& ctx, int index, Media& media,
                                std::string_view video_bytes, const Config& config) {
  auto [runtime, found] = RuntimeFromContext(ctx);
  // A context without a runtime and a runtime without a probe end in the same message. The medium
  // is handed on by reference, so the probe can fill in what it measured.
  if (!found || !runtime.probe) return Fail("参考视频无法校验，请重新导入");
  return runtime.probe->ProbeSeedance2Video(config, index, media, video_bytes);
}

std::string MediaFilename(std::string_view content_type, const Media& media) {
  std::string base;
  for (char c : Trim(media.id)) {
    // The limit counts kept characters, not those read. Each byte of a non-ASCII character falls
    // outside the ranges below, so such characters vanish whole, and dots and slashes go too:
    // "x.y/图7" becomes "xy7".
    if (base.size() == 64) break;
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_';
    if (keep) base += c;
  }
  if (base.empty()) base = "reference";
  // Providers and clients also write nonstandard names ("image/jpg") for
  // the media they send.
  std::string ext = ExtensionOfMediaType(StandardMediaType(content_type));
  return "reference-" + base + (ext.empty() ? ".bin" : ext);
}

Status WriteMediaPart(platform::MultipartWriter& writer, std::string_view field_name,
                      const Media& media) {
  // Decoding comes before CreatePart, so a medium that cannot be read leaves no half-written part
  // in the form.
  ZX_ASSIGN_OR_RETURN(InlineMedia inline_media, MediaBytes(media));
  // The file name is built from the decoded medium's type, so its extension agrees with the
  // Content-Type header. FormatMediaType does the quoting and encoding; a field name pasted in raw
  // could end the header line early.
  const std::string disposition = platform::FormatMediaType(
      "form-data", {{"filename", MediaFilename(inline_media.media_type, media)},
                    {"name", std::string(field_name)}});
  ZX_RETURN_IF_ERROR(writer.CreatePart(
      {{"Content-Disposition", disposition}, {"Content-Type", inline_media.media_type}}));
  return writer.Write(inline_media.bytes);
}

}  // namespace zolvex::generation
