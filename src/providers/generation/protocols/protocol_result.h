// Turning a declared protocol's finished result into the task result the
// task engine stores: text as it came, images kept by address or fetched
// and checked, audio fetched and checked against the requested format,
// videos downloaded under the poll policy's download retry into the
// generated-video store (inlined as a checked data URL without one); a
// separate result request when the success reply had no output; and the
// error of a failed provider task in a form the failure classifier reads.
//
// Every video of a result is downloaded in order, under the slot "video"
// for the first and "video:<n>" for the later ones; only the first becomes
// the task's output. An expired or refused video link is renewed by
// polling the provider task again. Video downloads on the channel's origin
// authenticate with the adapter's media authentication; a link on another
// origin gets no credentials and no channel headers.
//
// Sequential on the calling thread; no state of its own.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "providers/generation/delivery/video_poll.h"
#include "providers/generation/delivery/video_result.h"
#include "providers/generation/protocols/protocol_http.h"
#include "providers/generation/types.h"
#include "providers/protocol/adapter.h"
#include "providers/protocol/types.h"

namespace zolvex::outbound {
class TargetPolicy;
}

namespace zolvex::generation {

struct ProtocolResultDeps {
  ProtocolTransport transport;
  // The address policy that image links kept by address must pass; the
  // process default when null.
  const outbound::TargetPolicy* policy = nullptr;
};

// Asks the provider again for a fresh source of video output `index`.
using ProtocolVideoRenewal =
    std::function<zolvex::Result<videoResultSource>(const Context& ctx, size_t index)>;

bool ProtocolResultHasOutput(std::string_view mode, const protocol::Result* result);

// The task result of a finished provider task of the input's mode. `policy`
// governs the video downloads (their waits and attempts).
zolvex::Result<boost::json::object> FinishProtocolAdapterResult(
    const Context& ctx, const ProtocolResultDeps& deps, const protocol::Adapter& adapter,
    std::string_view task_id, const protocol::Result* result, const Input& input,
    const protocol::GenerationRequest& request, const VideoPollPolicy& policy);
// The same for a result in hand; `renewal` (may be empty) renews the link
// of a video output.
zolvex::Result<boost::json::object> FinishProtocolResult(
    const Context& ctx, const ProtocolResultDeps& deps, std::string_view mode,
    std::string_view task_id, const protocol::Result* result, const ProtocolVideoRenewal& renewal,
    const Config& config, const VideoPollPolicy& policy);

// The error of a failed provider task: a PayloadError carrying the
// provider's error when the body has one, else a plain error naming the task.
Error ProtocolResultError(std::string_view message, std::string_view task_id,
                          std::optional<std::string_view> body = std::nullopt);
// The same error for a job the provider reported with the failed or
// cancelled status word `status`: with a job id it also says that the job
// ended there (failure::ProviderTaskEndedError), so nothing waits for it.
Error EndedProviderTaskError(std::string_view status, std::string_view message,
                             std::string_view task_id,
                             std::optional<std::string_view> body = std::nullopt);

// Fails "图片结果无效：<type>" unless the bytes sniff as no JSON and no text
// and the declared type is an image type.
Status ValidateImageArtifact(std::string_view bytes, std::string_view declared);
// The media type to store generated audio under: the declared or sniffed
// audio type, or the requested format's type for an untyped reply, when the
// bytes carry that format's signature.
zolvex::Result<std::string> ValidateGeneratedAudio(std::string_view content_type,
                                                   std::string_view bytes, std::string_view format);

}  // namespace zolvex::generation
