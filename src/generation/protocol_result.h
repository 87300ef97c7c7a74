// Turning a declared protocol's finished result into the task result the
// task engine stores: text as it came, images kept by address or fetched
// and checked, audio fetched and checked against the requested format; a
// separate result request when the success reply had no output; and the
// error of a failed provider task in a form the failure classifier reads.
//
// Videos need the video download and delivery of the media runners; until
// they are wired in, a declared video result fails with
// kErrVideoResultDeliveryUnavailable.
//
// Sequential on the calling thread; no state of its own.
#pragma once

#include <boost/json/fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "generation/protocol_http.h"
#include "generation/types.h"
#include "kernel/context.h"
#include "kernel/error.h"
#include "protocol/adapter.h"
#include "protocol/types.h"

namespace zolvex::outbound {
class TargetPolicy;
}

namespace zolvex::generation {

inline const Error kErrVideoResultDeliveryUnavailable =
    Error::New("declared video result delivery is not available");

struct ProtocolResultDeps {
  ProtocolTransport transport;
  // The address policy that image links kept by address must pass; the
  // process default when null.
  const outbound::TargetPolicy* policy = nullptr;
};

bool ProtocolResultHasOutput(std::string_view mode, const protocol::Result* result);

zolvex::Result<boost::json::object> FinishProtocolAdapterResult(
    const Context& ctx, const ProtocolResultDeps& deps, const protocol::Adapter& adapter,
    std::string_view task_id, const protocol::Result* result, const Input& input,
    const protocol::GenerationRequest& request);
zolvex::Result<boost::json::object> FinishProtocolResult(
    const Context& ctx, const ProtocolResultDeps& deps, std::string_view mode,
    std::string_view task_id, const protocol::Result* result, const Config& config);

// The error of a failed provider task: a PayloadError carrying the
// provider's error when the body has one, else a plain error naming the task.
Error ProtocolResultError(std::string_view message, std::string_view task_id,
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
