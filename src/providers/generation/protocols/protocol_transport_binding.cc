/*
 * Adapts the provider transport's functions to the ports that protocol code calls, so that code
 * never names the transport itself. Each port passes its arguments on, moves the body out of the
 * reply, with the content type where the port has one, and hands a failure back as the same error.
 * The two port objects are created on first use and shared from then on.
 */
#include "providers/generation/protocols/protocol_transport_binding.h"

#include <utility>

#include "providers/generation/transport/http.h"
#include "providers/generation/transport/transport.h"

namespace zolvex::generation {

namespace {

class ProviderSender final : public ProtocolSender {
 public:
  zolvex::Result<ProtocolReply> Send(ProviderRequest request,
                                     const StreamChunkConsumer* consumer) const override {
    // Streaming needs both a pointer and a callable behind it: a pointer to an empty consumer
    // takes the plain DoBinary path, just like null.
    auto reply = consumer != nullptr && *consumer
                     ? DoBinaryWithConsumer(std::move(request), *consumer)
                     : DoBinary(std::move(request));
    if (!reply) return Fail(std::move(reply).error());
    return ProtocolReply{std::move(reply->body), std::move(reply->content_type)};
  }
  zolvex::Result<ProtocolReply> GetBinary(const Context& ctx, const Config& config,
                                          std::string_view url) const override {
    auto reply = GetProviderExternalBinary(ctx, url, config);
    if (!reply) return Fail(std::move(reply).error());
    return ProtocolReply{std::move(reply->body), std::move(reply->content_type)};
  }
};

class ProviderPoster final : public StreamingBinaryPoster {
 public:
  zolvex::Result<StreamedReply> PostStreaming(const Context& ctx, const Config& config,
                                              std::string_view path, std::string body,
                                              std::string_view accept,
                                              const StreamChunkConsumer& consumer) const override {
    auto reply = PostStreamingJSONText(ctx, path, std::move(body), accept, config, consumer);
    if (!reply) return Fail(std::move(reply).error());
    return StreamedReply{std::move(reply->body), std::move(reply->content_type)};
  }
};

}  // namespace

// Both hold no state, so one of each serves every call.
ProtocolTransport ProviderProtocolTransport(const Clock& clock) {
  static const ProviderSender kSender;
  // The transport carries bare pointers, which is why the sender is a static: its address stays
  // valid after this function returns.
  return ProtocolTransport{.sender = &kSender, .clock = &clock};
}

const StreamingBinaryPoster& ProviderStreamingPoster() {
  static const ProviderPoster kPoster;
  return kPoster;
}

CatalogRequestSender ProviderCatalogSender() {
  // The lambda captures nothing, so the returned sender depends on no object that could go away
  // before it is called.
  return [](const Context& ctx, outbound::HttpRequest request) -> zolvex::Result<std::string> {
    auto reply = DoBinaryWithAdmission(ctx, std::move(request), nullptr, nullptr);
    if (!reply) return Fail(std::move(reply).error());
    return std::move(reply->body);
  };
}

}  // namespace zolvex::generation
