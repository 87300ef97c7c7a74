/*
 * Turns option text into provider values and answers yes-or-no questions about a configuration,
 * without keeping state. The normalisers share a pattern: trim, deal with the automatic or empty
 * case, match known words, then fall back to a default, an empty text or the input itself. Which
 * fallback applies differs between them, so they are not interchangeable. The image size parameter
 * is built on the pixel and aspect ratio normalisers, and the switch readers combine typed
 * configuration with loosely typed metadata.
 */
#include "providers/generation/options.h"

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <charconv>
#include <cmath>
#include <numeric>

#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "providers/generation/ark_hosts.h"
#include "providers/generation/helpers.h"
#include "providers/modelcatalog/seedance.h"
#include "providers/modelcatalog/video_capability_config.h"
#include "system/outbound/url.h"

namespace zolvex::generation {
namespace {

// Each side is a multiple of 16, and some sizes only come near their ratio: 1824/1024 is about
// 1.781, while 16:9 is about 1.778.
constexpr std::pair<std::string_view, std::string_view> kRatioPixelSizes[] = {
    {"1:1", "1024x1024"}, {"2:3", "1024x1536"},  {"3:2", "1536x1024"},  {"3:4", "1024x1360"},
    {"4:3", "1360x1024"}, {"16:9", "1824x1024"}, {"21:9", "2352x1008"}, {"9:16", "1024x1824"},
};

// "2:3" and "3:2" have a pixel size above but are not listed here, so for Seedance they become
// "adaptive".
constexpr std::string_view kSeedanceRatios[] = {"1:1", "3:4", "4:3", "16:9", "21:9", "9:16"};

bool IsAllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A decimal number above 0, nothing else around it.
bool IsPositiveDecimal(std::string_view s) {
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars also reads "inf" and "nan", which isfinite turns away. The end check refuses
  // leftovers: "16x" stops at the "x".
  return ec == std::errc() && end == s.data() + s.size() && std::isfinite(v) && v > 0;
}

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains `from` is not
  // replaced again. `from` must not be empty, or the loop would find a match at every position.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

}  // namespace

bool IsBytePlusVideoInput(const Input& input) {
  const std::string& protocol = input.config.interface_type;
  if (protocol != "volcengine-ark-video" && protocol != "volcengine-ark-agent-plan-video") {
    return false;
  }
  auto url = outbound::ParseURL(Trim(input.config.base_url));
  if (!url) return false;
  const std::string host = ToLowerAscii(Trim(url->host));
  if (host == kBytePlusArkHost) return true;
  if (!host.starts_with("ark.")) return false;
  return std::any_of(kBytePlusDomains.begin(), kBytePlusDomains.end(),
                     [&](std::string_view domain) { return host.ends_with(domain); });
}

bool IsGrokVideoConfig(const Config& config) {
  return ToLowerAscii(Trim(config.model)).find("grok") != std::string::npos;
}

bool UsesSeedanceTaskOptions(const Config& config) {
  const std::string& protocol = config.interface_type;
  // Only the blank test trims; the names must match exactly, so a protocol name with blanks around
  // it is not recognised.
  return Trim(protocol).empty() || protocol == "volcengine-ark-video" ||
         protocol == "volcengine-ark-agent-plan-video" || protocol == "seedance-videos-compatible";
}

bool ParseBool(std::string_view text, bool fallback) {
  return FlagKind::Read(text).value_or(fallback);
}

std::optional<bool> ExplicitVideoGenerateAudio(const Input& input) {
  return input.config.video_generate_audio.Value();
}

bool VideoCapabilitySupportsReturnLastFrame(const Input& input) {
  // A capability that is present has the last word, even when it says no for a Seedance 2 model.
  if (input.video_capability) return input.video_capability->return_last_frame.supported;
  return modelcatalog::IsSeedance2Family(input.config.interface_type, input.config.model);
}

bool VideoRequestsReturnLastFrame(const Input& input) {
  // Any one source is enough to switch it on; a false in the configuration does not overrule a
  // true in the metadata.
  if (input.config.video_return_last_frame.Or(false)) return true;
  if (ParseBool(MetadataString(input.metadata, "returnLastFrame"), false)) return true;
  if (const json::object* metadata = input.metadata.get()) {
    if (const json::value* v = metadata->if_contains("returnLastFrame"); v && v->is_bool()) {
      return v->get_bool();
    }
  }
  return false;
}

std::string NormalizeImageQuality(std::string_view text) {
  const std::string t = ToLowerAscii(Trim(text));
  if (t == "1k") return "low";
  if (t == "2k") return "medium";
  if (t == "4k") return "high";
  return std::string(text);
}

std::string ImageResponseFormatValue(const modelcatalog::ImageCapabilityConfig* capability) {
  if (capability && ToLowerAscii(Trim(capability->response_format.value)) == "url") return "url";
  return "b64_json";
}

int64_t SequentialMaxImages(const CountOption& count, int64_t reference_images) {
  std::optional<int64_t> n = count.Value();
  if (!n || *n <= 1) return 0;
  // The outer cap matters only for a negative reference count. A count of 20 with 4 references
  // gives 11; with 16 references the limit is -1, so the result can fall below zero.
  const int64_t limit = std::min<int64_t>(15 - reference_images, 15);
  return std::min(*n, limit);
}

std::pair<std::string, std::string> ImageSizeParameter(
    const modelcatalog::ImageCapabilityConfig* capability, std::string_view size) {
  if (!capability) return {"size", NormalizePixelSize(size)};
  std::string value = Trim(size);
  // Tested before the default is filled in: a written "auto" drops the parameter, while a blank
  // size takes the capability's default.
  if (ToLowerAscii(value) == "auto") return {"", ""};
  if (value.empty()) value = Trim(capability->size.default_value);
  if (capability->size.parameter == "size") return {"size", NormalizePixelSize(value)};
  if (capability->size.parameter == "aspect_ratio") {
    return {"aspect_ratio", NormalizeImageAspectRatio(value)};
  }
  return {"", ""};
}

std::string NormalizeImageAspectRatio(std::string_view text) {
  const std::string t = Trim(ToLowerAscii(ReplaceAll(std::string(text), "×", "x")));
  // Ratios are returned unchecked and unreduced, so "32:18" stays "32:18".
  if (t.find(':') != std::string::npos) return t;
  const size_t x = t.find('x');
  if (x == std::string::npos || t.find('x', x + 1) != std::string::npos) return "";
  std::optional<int64_t> w = ParseDecimalInt(Trim(std::string_view(t).substr(0, x)));
  std::optional<int64_t> h = ParseDecimalInt(Trim(std::string_view(t).substr(x + 1)));
  if (!w || !h || *w <= 0 || *h <= 0) return "";
  // The reduction is exact and never rounds to a familiar ratio: 1920x1080 divides by 120 to
  // "16:9", but 1824x1024 divides by 32 to "57:32".
  int64_t divisor = std::gcd(*w, *h);
  if (divisor <= 0) divisor = 1;
  return std::to_string(*w / divisor) + ":" + std::to_string(*h / divisor);
}

std::string NormalizePixelSize(std::string_view text) {
  const std::string t = Trim(text);
  if (t.empty() || ToLowerAscii(t) == "auto") return "";
  for (const auto& [ratio, pixels] : kRatioPixelSizes) {
    if (t == ratio) return std::string(pixels);
  }
  // Only a lower case "x" is looked for, and the sides are not parsed. A ratio outside the table,
  // such as "5:4", gives "".
  return t.find('x') != std::string::npos ? t : "";
}

std::string NormalizeVideoSize(std::string_view text) {
  const std::string t = Trim(text);
  if (t.empty() || ToLowerAscii(t) == "auto") return "";
  if (t.find('x') != std::string::npos) return t;
  if (t == "9:16" || t == "2:3" || t == "3:4") return "720x1280";
  // Square and unknown ratios land here too, so "1:1" is sent as landscape.
  return "1280x720";
}

bool IsVideoAspectRatioLiteral(std::string_view text) {
  const std::string t = ToLowerAscii(Trim(text));
  if (t == "adaptive") return true;
  const size_t colon = t.find(':');
  // A second colon is refused, as in "1:2:3". Decimals such as "2.39:1" pass, but "16: 9" does
  // not, since the number parser skips no blanks.
  if (colon == std::string::npos || t.find(':', colon + 1) != std::string::npos) return false;
  return IsPositiveDecimal(std::string_view(t).substr(0, colon)) &&
         IsPositiveDecimal(std::string_view(t).substr(colon + 1));
}

int64_t NormalizeSeedanceDuration(const CountOption& seconds) {
  std::optional<int64_t> n = seconds.Value();
  // Zero and negatives other than -1 fall through to 5, like a missing count.
  if (n && (*n == -1 || *n >= 1)) return *n;
  return 5;
}

std::string NormalizeSeedanceRatio(std::string_view text) {
  const std::string t = Trim(text);
  for (std::string_view ratio : kSeedanceRatios) {
    if (t == ratio) return t;
  }
  return "adaptive";
}

std::string NormalizeSeedanceResolution(std::string_view text) {
  const std::string t = Trim(text);
  if (modelcatalog::IsAutomaticVideoResolution(t)) return "720p";
  std::string lower = ToLowerAscii(t);
  if (lower == "low") return "480p";
  if (lower == "4k") return "2160p";
  if (lower == "2k") return "1440p";
  // "1080P" and "1080" both reach "1080" and get one "p" back. A lone "p" becomes empty, fails the
  // digit test and is returned as written, as is "1080i".
  if (lower.ends_with('p')) lower.pop_back();
  return IsAllDigits(lower) ? lower + "p" : t;
}

}  // namespace zolvex::generation
