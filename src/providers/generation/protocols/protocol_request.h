// The translation of a generation task into the adapter-neutral request of
// the protocol engine: which of the user's settings reach a declared or
// built-in protocol, and under which names. Pure functions of the input;
// nothing fails: a blank or malformed setting leaves its field unset.
//
// Safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "providers/generation/types.h"
#include "providers/protocol/adapter.h"
#include "providers/protocol/types.h"

namespace zolvex::generation {

// ProtocolRequestFromInput, then the options filed under a legacy alias of
// the adapter (the config's interface type) merged under the adapter's id.
protocol::GenerationRequest ProtocolRequestFor(const protocol::Adapter* adapter,
                                               const Input& input);
protocol::GenerationRequest ProtocolRequestFromInput(const Input& input);

// The reference images (and mask) of a non-video task; the video form for a
// video task.
std::vector<protocol::MediaReference> ProtocolImageReferences(const Input& input);
std::vector<protocol::MediaReference> ProtocolVideoImageReferences(const Input& input);
// Media with neither URL nor data URL are left out; the order keeps the
// index in the list.
std::vector<protocol::MediaReference> ProtocolMediaReferences(const std::vector<Media>& media,
                                                              std::string_view kind);
protocol::MediaReference ProtocolMediaReference(std::string_view kind, int64_t order,
                                                const Media& media);
std::string ProtocolImageAspectRatio(const Input& input);

// The role of a reference image in a video task: "reference_image" for a
// reference-to-video edit, "first_frame"/"last_frame" for the frame nodes,
// else the default.
std::string VideoImageRoleOrDefault(std::string_view fallback, const Input& input,
                                    const Media& media);
// The role a Seedance task gives a reference image (a Seedance 2.5 model
// with one or two plain images takes them as first and last frame).
std::string SeedanceTaskImageRole(const Input& input, const Media& media);

}  // namespace zolvex::generation
