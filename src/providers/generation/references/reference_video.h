// The facts providers check references against, filled in before a task is
// sent: size, dimensions and duration of every workspace resource
// reference, and for the Seedance 2 family an exact probe of every
// reference video (read whole, at most 200 MiB) with, on the Ark video
// interfaces, the 24-60 fps window of the average frame rate.
//
// The frame rate comes from the sample tables alone (no frame is decoded):
// the first video track's time-to-sample table plus its movie fragments.
// Every box is found by a flat scan at one level, every length is checked
// in 64 bit before use, and malformed input gives 0, never a failure or a
// read outside the bytes.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "providers/generation/runtime.h"
#include "providers/generation/types.h"

namespace zolvex::generation {

inline constexpr int64_t kProbedReferenceVideoMaxBytes = int64_t{200} << 20;

// A null input is left alone.
Status HydrateVideoReferenceMetadata(const Context& ctx, std::string_view user_id, Input* input);
// index: 0-based among the reference videos.
Status ApplySeedance2VideoProbe(const Config& config, int index, Media& media,
                                std::string_view video_bytes);
Status ReferenceVideoFrameRateError(int index, double fps, const Config& config);
// Whether the frame-rate window applies to the configuration.
bool SeedanceFrameRatePreflight(const Config& config);
// The average frame rate of the first video track, 0 when it cannot be
// measured.
double ReferenceVideoEncoding(std::string_view mp4);

struct FragmentSamples {
  uint64_t samples = 0;
  uint64_t duration = 0;
  bool operator==(const FragmentSamples&) const = default;
};
// The samples and summed durations of one track over the movie fragments.
FragmentSamples ReferenceFragmentSamples(std::string_view mp4, uint32_t track_id);

// The media probe port whose body is ApplySeedance2VideoProbe.
class Seedance2VideoProbe final : public MediaProbePort {
 public:
  Status ProbeSeedance2Video(const Config& config, int index, Media& media,
                             std::string_view video_bytes) const override;
};

}  // namespace zolvex::generation
