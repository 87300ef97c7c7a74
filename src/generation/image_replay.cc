/*
 * Joins a mark carried in the context with a check of the request's method and URL; both must hold
 * for a request to count as recoverable.
 */
#include "generation/image_replay.h"

#include "kernel/text.h"
#include "outbound/url.h"

namespace zolvex::generation {
namespace {

// Local to this file, so other code can set or read the mark only through the two functions below.
struct ImageReplayProtocolValue {
  std::string protocol;
};

}  // namespace

Context WithImageReplayProtocol(const Context& ctx, std::string protocol) {
  return ctx.WithValue(ImageReplayProtocolValue{std::move(protocol)});
}

std::string ImageReplayProtocol(const Context& ctx) {
  const auto* v = ctx.Value<ImageReplayProtocolValue>();
  // An unmarked context yields "", which never equals kImageReplayProtocol.
  return v ? v->protocol : std::string();
}

bool imageSubmissionURL(const outbound::HttpRequest& request) {
  if (request.method != "POST" || request.url.empty()) return false;
  auto url = outbound::ParseURL(request.url);
  if (!url || url->scheme != "https" || url->host.empty() || url->has_userinfo || url->has_query ||
      url->has_fragment) {
    return false;
  }
  std::string_view path = url->path;
  // Only the ending is compared: "/v1/images/edits" passes, "/v1/images/edits/" does not.
  return path.ends_with("/images/generations") || path.ends_with("/images/edits");
}

bool RecoverableImageEndpoint(const Context& ctx, const outbound::HttpRequest& request) {
  return imageSubmissionURL(request) && ImageReplayProtocol(ctx) == kImageReplayProtocol;
}

}  // namespace zolvex::generation
