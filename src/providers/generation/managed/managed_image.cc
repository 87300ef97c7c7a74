/*
 * Maps image settings onto a model's declared capability, submits image tasks as managed media and
 * queries the billing of image jobs. ManagedImageOptions gathers the mapped size and quality with
 * the other options, and RunManagedImageTask sends them with the prompt and references. An empty
 * string from the mapping means that the option is left out. QueryZolvexImageJob is a separate
 * path that weighs a reply's body against its error.
 */
#include "providers/generation/managed/managed_image.h"

#include <boost/json.hpp>
#include <cmath>
#include <limits>

#include "base/kernel/text.h"
#include "providers/failure/errors.h"
#include "providers/generation/managed/managed_client.h"
#include "providers/generation/options.h"
#include "providers/generation/runtime.h"
#include "providers/generation/transport/http.h"
#include "providers/providerpreset/seedream.h"

namespace zolvex::generation {
namespace {

namespace json = boost::json;

std::optional<int64_t> ImagePositiveWhole(std::string_view text) {
  auto n = ParseDecimalInt(Trim(text));
  if (!n || *n <= 0) return std::nullopt;
  return n;
}

// Both halves must be positive whole numbers; otherwise the default result with valid false is
// returned, so callers must test valid before using the numbers.
ImageDimensions ImageSplitDimensions(std::string_view text, char separator) {
  const size_t at = text.find(separator);
  if (at == std::string_view::npos) return {};
  auto a = ImagePositiveWhole(text.substr(0, at));
  auto b = ImagePositiveWhole(text.substr(at + 1));
  if (!a || !b) return {};
  return {*a, *b, true};
}

bool ImageEqualsIgnoringCase(std::string_view a, std::string_view b) {
  return ToLowerAscii(a) == ToLowerAscii(b);
}

std::string ImageReplaceTimesSign(std::string_view text) {
  static constexpr std::string_view kTimes = "\xC3\x97";  // ×
  std::string out(text);
  // The sign takes two bytes in UTF-8 and is replaced by one, so the search resumes right after
  // the new "x": "1024×768" becomes "1024x768".
  for (size_t at = out.find(kTimes); at != std::string::npos; at = out.find(kTimes, at + 1)) {
    out.replace(at, kTimes.size(), "x");
  }
  return out;
}

// Rounded to a multiple of 16 (halves away from zero), at least 16.
int64_t ImageSixteenStep(double value) {
  return std::max<int64_t>(16, std::llround(value / 16) * 16);
}

}  // namespace

ImageDimensions ParseImageRatio(std::string_view text) { return ImageSplitDimensions(text, ':'); }

ImageDimensions ParseImagePixels(std::string_view text) {
  return ImageSplitDimensions(ToLowerAscii(text), 'x');
}

double ImageSizeArea(std::string_view text) {
  const std::string t = Trim(text);
  if (ImageDimensions px = ParseImagePixels(t); px.valid) {
    // Multiplying as doubles avoids integer overflow for very large sides.
    return static_cast<double>(px.first) * static_cast<double>(px.second);
  }
  const std::string upper = ToUpperAscii(t);
  if (!upper.ends_with('K')) return 0;
  const std::string number = upper.substr(0, upper.size() - 1);
  char* end = nullptr;
  const double n = std::strtod(number.c_str(), &end);
  // The whole text before the "K" must be a number. The last two tests reject zero, negatives, NaN
  // and the infinity that strtod accepts. "2K" gives 2048 × 2048 = 4194304.
  if (number.empty() || end != number.c_str() + number.size() || !(n > 0) || !std::isfinite(n)) {
    return 0;
  }
  return (n * 1024) * (n * 1024);
}

std::string ClosestImageSize(const std::vector<std::string>& values, int64_t width, int64_t height,
                             std::string_view default_size) {
  // Logarithms make wide and tall deviations count alike: against 1:1, both 2:1 and 1:2 lie 0.693
  // away, while plain quotients would differ by 1 and 0.5. Width and height must be above 0.
  const double target = std::log(static_cast<double>(width) / static_cast<double>(height));
  const std::string* best = nullptr;
  double best_distance = std::numeric_limits<double>::infinity();
  for (const std::string& value : values) {
    ImageDimensions px = ParseImagePixels(value);
    if (!px.valid) continue;
    const double distance = std::fabs(
        std::log(static_cast<double>(px.first) / static_cast<double>(px.second)) - target);
    if (distance < best_distance) {
      best_distance = distance;
      best = &value;
    }
  }
  if (best) return *best;
  const std::string fallback = Trim(default_size);
  // Reached when no listed value is a pixel size, for example a list of just "1K" and "2K".
  if (!fallback.empty()) {
    std::string pixels = NormalizePixelSize(fallback);
    return pixels.empty() ? fallback : pixels;
  }
  return values.empty() ? std::string() : Trim(values.front());
}

// Tries the closest fit to the declaration first: a listed value or a ratio preset, then the
// nearest listed shape, and a computed size where custom sizes are allowed. Without a capability
// the text is passed on, normalised when it is a pixel size.
std::string ManagedImageSize(const modelcatalog::ImageCapabilityConfig* capability,
                             std::string_view size) {
  const std::string text = Trim(ImageReplaceTimesSign(size));
  if (text.empty() || ToLowerAscii(text) == "auto") return "";
  if (!capability) {
    std::string pixels = NormalizePixelSize(text);
    return pixels.empty() ? text : pixels;
  }
  const modelcatalog::ImageSizeConfig& cfg = capability->size;
  if (cfg.parameter == "aspect_ratio") return NormalizeImageAspectRatio(text);

  const ImageDimensions ratio = ParseImageRatio(text);
  const ImageDimensions pixels = ParseImagePixels(text);
  const std::string default_size = Trim(cfg.default_value);
  if (!ratio.valid) {
    for (const std::string& value : cfg.values) {
      // Returns the declared spelling, so a request for "2k" sends "2K" if that is what the model
      // lists.
      if (ImageEqualsIgnoringCase(value, text)) return value;
    }
    // Text that is neither listed, a ratio nor a pixel size has no shape to match, so the option
    // is dropped.
    if (!pixels.valid) return "";
  } else {
    for (const modelcatalog::ImageSizePreset& preset : cfg.presets) {
      if (preset.ratio != text || preset.size.empty()) continue;
      const std::string tier = Trim(preset.tier);
      // A preset with a tier must agree with the default size when one is set. With 16:9 presets
      // for "1K" and "2K" and a default of "2K", the second is chosen.
      if (!tier.empty() && !default_size.empty() && !ImageEqualsIgnoringCase(tier, default_size)) {
        continue;
      }
      return preset.size;
    }
  }
  // One of the two is valid by now, so the shape passed on has sides above 0.
  const ImageDimensions shape = pixels.valid ? pixels : ratio;
  if (!cfg.allow_custom) {
    return ClosestImageSize(cfg.values, shape.first, shape.second, cfg.default_value);
  }
  if (pixels.valid) return text;
  double area = std::max(ImageSizeArea(NormalizePixelSize(text)), ImageSizeArea(cfg.default_value));
  if (area <= 0) area = 1024.0 * 1024.0;
  const double w = static_cast<double>(ratio.first);
  const double h = static_cast<double>(ratio.second);
  // Solves for sides with the wanted ratio and area, then rounds each. For 16:9 and an area of
  // 1048576 the sides are 1365.33 and 768, giving "1360x768".
  return std::to_string(ImageSixteenStep(std::sqrt(w * area / h))) + "x" +
         std::to_string(ImageSixteenStep(std::sqrt(h * area / w)));
}

std::string ManagedImageQuality(const modelcatalog::ImageCapabilityConfig* capability,
                                std::string_view quality) {
  const std::string text = Trim(quality);
  if (text.empty() || ToLowerAscii(text) == "auto") return "";
  // Without a capability there is nothing to check against, so the text goes out as given. With a
  // list of values, an unlisted quality is dropped.
  if (!capability) return text;
  if (!capability->quality.supported) return "";
  if (capability->quality.values.empty()) return text;
  for (const std::string& value : capability->quality.values) {
    if (ImageEqualsIgnoringCase(value, text)) return value;
  }
  return "";
}

std::pair<std::string, std::string> ManagedImageSizeAndQuality(
    const modelcatalog::ImageCapabilityConfig* capability, std::string_view size,
    std::string_view quality) {
  return {ManagedImageSize(capability, size), ManagedImageQuality(capability, quality)};
}

json::object ManagedImageOptions(const Input& input) {
  const Config& c = input.config;
  const modelcatalog::ImageCapabilityConfig* capability =
      input.image_capability ? &*input.image_capability : nullptr;
  const std::string family = providerpreset::SeedreamFamily(c.model);
  const bool transparent = c.transparent_background.Strict().value_or(false);
  json::object options;
  if (std::string size = ManagedImageSize(capability, c.size); !size.empty()) {
    options["size"] = size;
  }
  if (std::string quality = ManagedImageQuality(capability, c.quality); !quality.empty()) {
    options["quality"] = quality;
  }
  if (auto n = c.count.Strict(); n && *n > 0) {
    options["n"] = *n;
  }
  if (transparent) options["background"] = "transparent";
  if (!c.seedream.output_format.empty() || transparent) {
    std::string format = c.seedream.output_format;
    // Transparency forces png whatever format was asked for, and a recognised Seedream family gets
    // png in place of webp.
    if (transparent || (!family.empty() && ToLowerAscii(format) == "webp")) format = "png";
    options["output_format"] = format;
  }
  if (c.seedream.mode == "layers") options["layer_decomposition"] = true;
  // A model without a declared capability is treated as supporting sequential generation.
  const bool sequential = !capability || capability->sequential_generation.supported;
  const int64_t max_images = SequentialMaxImages(
      c.seedream.max_images, static_cast<int64_t>(input.reference_images.size()));
  // A limit of 1 is an ordinary single image, so neither sequential option is sent.
  if (sequential && max_images > 1) {
    options["sequential_image_generation"] = "auto";
    options["sequential_image_generation_options"] = json::object{{"max_images", max_images}};
  }
  if (!c.seedream.optimize.empty()) {
    std::string mode = c.seedream.optimize;
    // Within a recognised family, "fast" is kept for "pro" and "4.0" and becomes "standard" for
    // the others. Without a family the mode passes unchanged.
    if (ToLowerAscii(mode) == "fast" && !family.empty() && family != "pro" && family != "4.0") {
      mode = "standard";
    }
    options["optimize_prompt_options"] = json::object{{"mode", mode}};
  }
  // For a Seedream family the watermark is always stated, as false when unset, so the choice is
  // not left to the service.
  if (!family.empty()) options["watermark"] = c.seedream.watermark.Strict().value_or(false);
  return options;
}

zolvex::Result<JsonMap> RunManagedImageTask(const Context& ctx, Input& input) {
  std::shared_ptr<MediaClient> client = NewManagedMediaClient(ctx, input.config);
  const CallRuntime runtime = RuntimeFromContext(ctx).first;
  MediaRequest request;
  request.task_ref = SubmissionKeyFromContext(ctx);
  // The submission key becomes the task reference, so a call without one stops here, before any
  // media is prepared or sent.
  if (!runtime.managed_media || request.task_ref.empty()) {
    return Fail(failure::NewRequestPreparationError(Error::New("图片请求缺少持久化提交标识")));
  }
  const int64_t max_bytes =
      input.image_capability ? input.image_capability->references.max_image_bytes : 0;
  std::vector<LocalMediaReference> references;
  for (const Media& image : input.reference_images) {
    references.push_back(LocalReferenceFromMedia("image", image, max_bytes));
  }
  if (input.mask) {
    references.push_back(LocalReferenceFromMedia("image", *input.mask, max_bytes));
    // The mask travels as an image reference and is told apart by its role. It also makes the list
    // non-empty, so a mask alone already turns the operation into "edit".
    references.back().reference.role = "mask";
  }
  request.media_type = "image";
  request.model = input.config.model;
  request.operation = references.empty() ? "generate" : "edit";
  request.prompt = PromptWithSystemPrompt(input.config, input.prompt);
  json::object options = ManagedImageOptions(input);
  if (!options.empty()) request.options = JsonMap(std::move(options));
  return ExecuteManagedMedia(ctx, *client, references, request);
}

ZolvexImageJobAnswer QueryZolvexImageJob(const Context& ctx, std::string_view job_id,
                                         const Config& config) {
  ZolvexImageJobAnswer out;
  const std::string id = Trim(job_id);
  if (id.empty()) {
    out.error = kErrManagedImageJobIDMissing;
    return out;
  }
  // The client is created from the poll context as well, so both its setup and the call carry the
  // same request kind.
  const Context poll = WithRequestKind(ctx, "poll");
  std::shared_ptr<MediaClient> client = NewManagedMediaClient(poll, config);
  LegacyImageJobReply reply = client->LegacyImageJob(poll, id);
  if (const json::object* body = reply.body.get()) {
    out.settlement = ExtractZolvexImageSettlement(*body);
  }
  const bool empty_body = reply.body.get() == nullptr || reply.body.get()->empty();
  const bool settled =
      out.settlement.billing_state.has_value() || out.settlement.reconcile_deadline.has_value();
  // An error is dropped when a non-empty body names a billing state or a deadline. A failed call
  // with such a body returns the settlement alone, while one with an empty body keeps its error.
  if (reply.error && (empty_body || !settled)) out.error = std::move(reply.error);
  // Moved last, because the settlement and the emptiness test above still read the body from the
  // reply.
  out.body = std::move(reply.body);
  return out;
}

}  // namespace zolvex::generation
