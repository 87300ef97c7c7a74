// Where the video of a declared protocol's finished task comes from when
// it is not simply a link in the result: the protocol's own result request
// as a video source, and a fresh link found by polling the task once more
// after the first one expired or was refused.
//
// A renewal stops rather than fetch the wrong video: a reply about another
// task, two outputs with the product id asked for, or no such output at
// all end it with a final error; a task still being prepared gives the
// delivery-pending error, on which the download waits and asks again.
//
// Sequential on the calling thread; no state of its own.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "providers/generation/delivery/video_result.h"
#include "providers/generation/protocols/protocol_result.h"
#include "providers/generation/types.h"
#include "providers/protocol/adapter.h"
#include "providers/protocol/types.h"

namespace zolvex::generation {

// The result request as a video source: its address, the request sent for
// the bytes or into a file, each as a download that carries the spec's
// authentication as the download authentication.
zolvex::Result<videoResultSource> ProtocolVideoRequestSource(const ProtocolTransport& transport,
                                                             const Config& config,
                                                             const protocol::RequestSpec& spec);

// One poll of the task for the source of video output `index`: the output
// whose trimmed id is `product_id` when one is given, else the output at
// `index`; for output 0 without a product id, the result request when the
// reply lists no video and the protocol has one.
zolvex::Result<videoResultSource> QueryProtocolVideoSource(
    const Context& ctx, const ProtocolResultDeps& deps, const protocol::Adapter& adapter,
    std::string_view task_id, size_t index, std::string_view product_id, const Input& input,
    const protocol::GenerationRequest& request);

}  // namespace zolvex::generation
