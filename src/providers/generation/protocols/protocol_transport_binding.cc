#include "providers/generation/protocols/protocol_transport_binding.h"

#include <utility>

#include "providers/generation/transport/http.h"
#include "providers/generation/transport/transport.h"

namespace zolvex::generation {

ProtocolTransport ProviderProtocolTransport(const Clock& clock) {
  ProtocolTransport transport;
  transport.send = [](ProviderRequest request,
                      const StreamChunkConsumer* consumer) -> zolvex::Result<ProtocolReply> {
    auto reply = consumer != nullptr && *consumer
                     ? DoBinaryWithConsumer(std::move(request), *consumer)
                     : DoBinary(std::move(request));
    if (!reply) return Fail(std::move(reply).error());
    return ProtocolReply{std::move(reply->body), std::move(reply->content_type)};
  };
  transport.get_binary = [](const Context& ctx, const Config& config,
                            std::string_view url) -> zolvex::Result<ProtocolReply> {
    auto reply = GetProviderExternalBinary(ctx, url, config);
    if (!reply) return Fail(std::move(reply).error());
    return ProtocolReply{std::move(reply->body), std::move(reply->content_type)};
  };
  transport.clock = &clock;
  return transport;
}

StreamingBinaryPoster ProviderStreamingPoster() {
  return [](const Context& ctx, const Config& config, std::string_view path, std::string body,
            std::string_view accept,
            const StreamChunkConsumer& consumer) -> zolvex::Result<StreamedReply> {
    auto reply = PostStreamingJSONText(ctx, path, std::move(body), accept, config, consumer);
    if (!reply) return Fail(std::move(reply).error());
    return StreamedReply{std::move(reply->body), std::move(reply->content_type)};
  };
}

CatalogRequestSender ProviderCatalogSender() {
  return [](const Context& ctx, outbound::HttpRequest request) -> zolvex::Result<std::string> {
    auto reply = DoBinaryWithAdmission(ctx, std::move(request), nullptr, nullptr);
    if (!reply) return Fail(std::move(reply).error());
    return std::move(reply->body);
  };
}

}  // namespace zolvex::generation
