// The operation session's media ports: the user's stored resource opened
// for a media read, and the review of one verified clip by the workspace's
// media review model (the fixed multimodal model the user chose in the
// assistant's settings, spoken to over chat completions). A review is one
// request, bounded by 75 s and never repeated, since each may be paid for;
// neither the clip nor the key is logged.
//
// Runs on the operation's thread.
#pragma once

#include <string_view>

#include "agents/ops/media_ops.h"
#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "media/mediaread/records.h"
#include "providers/modelcatalog/admission/assistant_model.h"

namespace zolvex::app {

// The system instruction the review model gets for a clip of the type.
std::string_view MediaReviewInstruction(std::string_view mime_type);

// One review of an MP4 or WAV clip with the provider; operation errors.
Result<ops::MediaReviewObservation> ReviewMediaWithProvider(const Context& ctx,
                                                            std::string_view question,
                                                            const modelcatalog::Provider& provider,
                                                            const mediaread::MediaPart& clip);

}  // namespace zolvex::app
