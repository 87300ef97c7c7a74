// The request builders of provider calls and the entry points that hand a
// request to the provider transport (transport.h).
//
// Each builder joins the channel's base address with a path, sets the
// credentials and the channel's own headers and sends the request. DoJSON
// turns a reply into JSON and the error payloads inside successful replies
// into PayloadErrors; a reply that is not JSON is a ResponseDecodeError.
// Credentials and channel headers never go to another origin: provider
// downloads add them only for targets on the channel's origin, and their
// redirects to another origin carry only the default headers.
//
// The builders keep no state; any thread may call them.
#pragma once

#include <boost/json/fwd.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "providers/generation/transport/request.h"
#include "providers/generation/transport/transport.h"
#include "providers/generation/types.h"
#include "system/outbound/http.h"

namespace zolvex::protocol {
struct ManifestAuth;
}

namespace zolvex::generation {

// The idempotency key of one submission attempt, kept trimmed; a blank key
// leaves the context as it was.
Context WithSubmissionKey(const Context& ctx, std::string_view key);
std::string SubmissionKeyFromContext(const Context& ctx);

// The media authentication a declared result download uses in place of the
// channel's built-in one.
Context WithVideoProtocolAuth(const Context& ctx, const protocol::ManifestAuth& auth);
// The authentication WithVideoProtocolAuth stored; null when none.
const protocol::ManifestAuth* VideoProtocolAuthFromContext(const Context& ctx);

// Who reads a plain GET (no consumer) in place of the transport. A result
// download stores its resumable reader here together with its partial file
// (WithVideoDownloadPartial, delivery/video_download.h), so a provider GET
// made during it lands in the partial; the transport knows no more of the
// download than this. Null sends such a GET as usual.
using PlainGetReader = zolvex::Result<BinaryReply> (*)(ProviderRequest request);
Context WithPlainGetReader(const Context& ctx, PlainGetReader reader);

// How DoJSON reads a successful reply.
enum class JSONTarget {
  kAny,    // decoded only
  kMap,    // an object: business failures and error objects are payload errors
  kImage,  // an image reply: its "error" object and business code
};

// Sets "X-Zolvex-Video-Delivery: direct" on a GET of one managed video task
// on the managed service's own origin.
void ApplyZolvexVideoDeliveryHeader(const Context& ctx, outbound::HttpRequest& request,
                                    const Config& config);

// null body: no body and no Content-Type.
zolvex::Result<ProviderRequest> NewJSONRequest(const Context& ctx, std::string method,
                                               std::string url, const boost::json::value* body,
                                               const Config& config);
// A GET of a provider's result address; see GetProviderExternalBinary.
zolvex::Result<ProviderRequest> NewProviderExternalRequest(const Context& ctx,
                                                           std::string_view address,
                                                           const Config& config);

zolvex::Result<boost::json::value> PostJSON(const Context& ctx, std::string_view path,
                                            const boost::json::value& body, const Config& config,
                                            JSONTarget target = JSONTarget::kMap);
zolvex::Result<boost::json::value> GetJSON(const Context& ctx, std::string_view path,
                                           const Config& config,
                                           JSONTarget target = JSONTarget::kMap);
// A multipart (or other ready-made) body streamed as it is.
zolvex::Result<boost::json::value> PostForm(const Context& ctx, std::string_view path,
                                            std::string_view content_type,
                                            std::shared_ptr<outbound::BodyReader> body,
                                            int64_t body_length, const Config& config,
                                            JSONTarget target = JSONTarget::kMap);
// A body already in memory, read once.
std::shared_ptr<outbound::BodyReader> MemoryBodyReader(std::string body);
zolvex::Result<BinaryReply> PostStreamingBinary(const Context& ctx, std::string_view path,
                                                const boost::json::value& body,
                                                const Config& config,
                                                const ChunkConsumer& consumer);
// A JSON body already written, posted to the channel's base joined with
// `path` and asking for `accept`; each chunk of a 2xx reply reaches the
// consumer as it is read.
zolvex::Result<BinaryReply> PostStreamingJSONText(const Context& ctx, std::string_view path,
                                                  std::string body, std::string_view accept,
                                                  const Config& config,
                                                  const ChunkConsumer& consumer);
zolvex::Result<boost::json::value> PostGeminiJSON(const Context& ctx, std::string_view path,
                                                  const boost::json::value& body,
                                                  const Config& config,
                                                  JSONTarget target = JSONTarget::kMap);
zolvex::Result<boost::json::value> GetGeminiJSON(const Context& ctx, std::string_view path,
                                                 const Config& config,
                                                 JSONTarget target = JSONTarget::kMap);
// The address as given, without credentials.
zolvex::Result<BinaryReply> GetExternalBinary(const Context& ctx, std::string_view address);
// A root-relative address is resolved against the channel's base; the
// channel's credentials and headers go along only on its own origin.
zolvex::Result<BinaryReply> GetProviderExternalBinary(const Context& ctx, std::string_view address,
                                                      const Config& config);

zolvex::Result<BinaryReply> DoBinary(ProviderRequest request);
zolvex::Result<BinaryReply> DoBinaryWithConsumer(ProviderRequest request,
                                                 const ChunkConsumer& consumer);
// Redirects are not followed and `hook` runs just before sending.
zolvex::Result<BinaryReply> DoBinaryWithDispatchAdmission(ProviderRequest request,
                                                          const DispatchHook& hook);
zolvex::Result<boost::json::value> DoJSON(ProviderRequest request,
                                          JSONTarget target = JSONTarget::kMap);
// The JSON reading of DoJSON on bytes already received.
zolvex::Result<boost::json::value> DecodeProviderJSON(const BinaryReply& reply, JSONTarget target);

}  // namespace zolvex::generation
