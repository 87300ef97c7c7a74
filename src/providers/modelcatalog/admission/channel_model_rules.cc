#include "providers/modelcatalog/admission/channel_model_rules.h"

#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "providers/modelcatalog/ascii_fold.h"
#include "providers/modelcatalog/capability_normalize.h"
#include "providers/modelcatalog/image_capability.h"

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

const ImageTaskRules& ChannelModelRules::CompileImage(const TaskConfig& route) {
  image_rules_ = ImageTaskRules::Compile(image_, route);
  return *image_rules_;
}

const VideoTaskRules& ChannelModelRules::CompileVideo(const TaskConfig& route) {
  video_rules_ = VideoTaskRules::Compile(video_, route);
  return *video_rules_;
}

namespace channel_model_rules_internal {
namespace {

#if defined(__x86_64__)
[[gnu::target("avx512f"), gnu::always_inline]] inline __m512i Diff(const char* a, const char* b) {
  return _mm512_xor_si512(_mm512_loadu_si512(a), _mm512_loadu_si512(b));
}

// Four lines at a time with one test each, the last line overlapping the
// one before it. memcmp's loop reads half a line per load and tests every
// load; this takes about half as long on a document of a kilobyte, the
// usual size. `kept` starts a cache line, so only `text`'s loads can split.
[[gnu::target("avx512f")]] bool SameWide(const char* kept, const char* text, size_t n) {
  size_t i = 0;
  for (; i + 256 <= n; i += 256) {
    __m512i d = _mm512_or_si512(
        _mm512_or_si512(Diff(kept + i, text + i), Diff(kept + i + 64, text + i + 64)),
        _mm512_or_si512(Diff(kept + i + 128, text + i + 128),
                        Diff(kept + i + 192, text + i + 192)));
    if (_mm512_test_epi64_mask(d, d) != 0) return false;
  }
  __m512i d = Diff(kept + n - 64, text + n - 64);
  for (; i + 64 <= n; i += 64) d = _mm512_or_si512(d, Diff(kept + i, text + i));
  return _mm512_test_epi64_mask(d, d) == 0;
}

// Read once at start-up; until then (and off x86-64) memcmp answers.
const bool kWideCompare = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") != 0;
}();
#endif

struct RecentModels {
  static constexpr size_t kSlots = 8;
  std::array<Slot, kSlots> slots;
  size_t next = 0;

  // `last_found` points into the slots, which end with the thread.
  ~RecentModels() { last_found = nullptr; }
};

thread_local RecentModels recent;

}  // namespace

bool SameLongText(const char* kept, const char* text, size_t n) {
#if defined(__x86_64__)
  if (kWideCompare) return SameWide(kept, text, n);
#endif
  return std::memcmp(kept, text, n) == 0;
}

KeptText::KeptText(std::string_view text)
    : bytes_(static_cast<char*>(::operator new(text.size() + 1, kLine))), size_(text.size()) {
  std::memcpy(bytes_.get(), text.data(), text.size());
}

// Out of line, so the usual hit costs no more than its comparisons.
ChannelModelRules& FindOrMake(std::string_view document, std::string_view protocol,
                              std::string_view model_key) {
  RecentModels& r = recent;
  for (Slot& slot : r.slots) {
    if (slot.rules && slot.Holds(document, protocol, model_key)) {
      last_found = &slot;
      return *slot.rules;
    }
  }
  Slot& slot = r.slots[r.next];
  slot.rules = std::make_unique<ChannelModelRules>(document, protocol, model_key);
  slot.document = KeptText(document);
  slot.protocol = protocol;
  slot.model_key = model_key;
  last_found = &slot;
  r.next = (r.next + 1) % RecentModels::kSlots;
  return *slot.rules;
}

}  // namespace channel_model_rules_internal

}  // namespace zolvex::modelcatalog
