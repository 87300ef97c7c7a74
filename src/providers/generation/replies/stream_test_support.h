// Test and benchmark support: a StreamingBinaryPoster over an outbound
// HttpClient, standing in for the provider transport's streaming post. It
// sends to config.base_url + path and feeds every body chunk to the
// consumer as it arrives.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "providers/generation/replies/text_stream.h"
#include "system/outbound/client.h"
#include "system/outbound/http.h"

namespace zolvex::generation {

// The local sink gathers the reply while the client runs. It relies on OnResponse coming before
// OnBody: status starts at 0, so body bytes seen earlier would not reach the consumer.
class HttpClientStreamPoster final : public StreamingBinaryPoster {
 public:
  // With keep_body false the consumer still gets its chunks but the returned body stays empty,
  // which suits event streams only: PostStreamingAgent parses the body of other replies.
  explicit HttpClientStreamPoster(outbound::HttpClient client, bool keep_body = true)
      : client_(std::move(client)), keep_body_(keep_body) {}

  zolvex::Result<StreamedReply> PostStreaming(const Context& ctx, const Config& config,
                                              std::string_view path, std::string body,
                                              std::string_view accept,
                                              const StreamChunkConsumer& consumer) const override {
    struct Sink final : outbound::ResponseSink {
      const StreamChunkConsumer* consumer = nullptr;
      bool keep = true;
      StreamedReply reply;
      int status = 0;
      Status OnResponse(const outbound::HttpResponse& head) override {
        status = head.status;
        reply.content_type = head.headers.Get("Content-Type");
        return {};
      }
      Status OnBody(std::string_view data) override {
        if (keep) reply.body.append(data);
        // The consumer sees 2xx bodies only, so a 401 whose body looks like events yields no text;
        // it becomes the status error below.
        if (status / 100 == 2) (*consumer)(reply.content_type, data);
        return {};
      }
    } sink;
    // A plain pointer is enough, because the sink lives no longer than this call.
    sink.consumer = &consumer;
    sink.keep = keep_body_;
    outbound::HttpRequest request;
    request.method = "POST";
    request.url = config.base_url + std::string(path);
    request.headers.Set("Content-Type", "application/json");
    request.headers.Set("Accept", std::string(accept));
    request.body = std::move(body);
    if (auto sent = client_.Do(ctx, std::move(request), sink); !sent) return Fail(sent.error());
    if (sink.status / 100 != 2) {
      return Fail(
          outbound::NewHTTPStatusError(sink.status, "status " + std::to_string(sink.status)));
    }
    // The reply is a member of the sink, not a local variable, so without the explicit move it
    // would be copied.
    return std::move(sink.reply);
  }

 private:
  outbound::HttpClient client_;
  bool keep_body_;
};

}  // namespace zolvex::generation
