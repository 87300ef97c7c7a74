// The HTTP form of a declared protocol's request spec: address (with the
// query merged in), body encoding (JSON, multipart, form, binary), spec and
// channel headers and the credentials of the spec's auth driver; then the
// hand-over to the provider transport, and the media bytes a spec or a
// result names (data URLs decoded, addresses downloaded with two retries).
//
// The transport is a port (ProtocolTransport): the provider HTTP calls
// that apply the outbound policy, the channel slot and the reply cap.
//
// No state of its own; safe from any thread when the ports are.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "providers/generation/replies/text_stream.h"
#include "providers/generation/transport/request.h"
#include "providers/generation/types.h"
#include "providers/protocol/request_url.h"
#include "providers/protocol/types.h"

namespace zolvex::generation {

struct VideoFile;  // providers/generation/delivery/video_download.h

struct ProtocolReply {
  std::string body;
  std::string content_type;
};

// The provider HTTP calls of declared requests.
class ProtocolSender {
 public:
  virtual ~ProtocolSender() = default;
  // Sends a built request and returns the whole reply; a consumer, when
  // given, also gets every chunk as it is read. Status errors come back as
  // errors.
  virtual zolvex::Result<ProtocolReply> Send(ProviderRequest request,
                                             const StreamChunkConsumer* consumer) const = 0;
  // Fetches a provider's media address (request kind "download").
  virtual zolvex::Result<ProtocolReply> GetBinary(const Context& ctx, const Config& config,
                                                  std::string_view url) const = 0;
};

// What the declared requests need of the provider transport.
struct ProtocolTransport {
  // Outlives every request; null: nothing is sent.
  const ProtocolSender* sender = nullptr;
  // Signers and the media retry waits read and sleep on this clock.
  const Clock* clock = &RealClock();
};

// The JSON body limit of the Ark video protocols, in bytes.
inline constexpr size_t kArkVideoBodyLimit = size_t{64} << 20;

struct ProtocolBody {
  bool present = false;
  std::string bytes;
  std::string content_type;  // may be empty
};

// The whole request, ready to send; a failure is a RequestPreparationError.
zolvex::Result<ProviderRequest> BuildProtocolHTTPRequest(const Context& ctx,
                                                         const ProtocolTransport& transport,
                                                         const Config& config,
                                                         const protocol::RequestSpec& spec);
zolvex::Result<std::string> ExecuteProtocolRequest(const Context& ctx,
                                                   const ProtocolTransport& transport,
                                                   const Config& config,
                                                   const protocol::RequestSpec& spec);
// With a consumer the request asks for "text/event-stream" (set after
// signing, so it is never a signed header).
zolvex::Result<ProtocolReply> ExecuteProtocolBinaryRequestWithConsumer(
    const Context& ctx, const ProtocolTransport& transport, const StreamChunkConsumer* consumer,
    const Config& config, const protocol::RequestSpec& spec);
// The reply to the spec downloaded into a local file (resumably for a plain
// GET) by the video download; the file belongs to the caller.
zolvex::Result<VideoFile> ExecuteProtocolVideoFileRequest(const Context& ctx,
                                                          const ProtocolTransport& transport,
                                                          const Config& config,
                                                          const protocol::RequestSpec& spec);

zolvex::Result<ProtocolBody> ProtocolRequestBody(const Context& ctx,
                                                 const ProtocolTransport& transport,
                                                 const Config& config,
                                                 const protocol::RequestSpec& spec);
// The form strings of one value: lists flattened, booleans as words,
// numbers in plain decimal, objects as JSON text, nothing for null.
std::vector<std::string> ProtocolFormValues(const protocol::Value& value);
// The last path element without control characters and double quotes;
// "upload.bin" when nothing is left.
std::string SafeProtocolFilename(std::string_view name);
using protocol::AppendProtocolQuery;
using protocol::ProtocolRequestURL;

struct ProtocolMedia {
  std::string bytes;
  std::string mime_type;
};
zolvex::Result<ProtocolMedia> ProtocolMediaBytesOnce(const Context& ctx,
                                                     const ProtocolTransport& transport,
                                                     const Config& config,
                                                     const protocol::MediaReference& ref);
// Up to three tries, waiting 1 s then 2 s after a retryable failure.
zolvex::Result<ProtocolMedia> ProtocolMediaBytes(const Context& ctx,
                                                 const ProtocolTransport& transport,
                                                 const Config& config,
                                                 const protocol::MediaReference& ref);
bool RetryableProtocolMediaDownload(const Error& error);

}  // namespace zolvex::generation
