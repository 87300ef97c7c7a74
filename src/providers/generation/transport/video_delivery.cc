/*
 * Carries the idle limit and the provider credentials of a video fetch in a Context, and rewrites
 * a credential held in a URL's query. Both context values are looked up by their C++ type, and the
 * readers turn a missing one into zero or an empty set, so callers need no null check.
 * SetVideoCredentialQuery works on text alone and never touches a Context.
 */
#include "providers/generation/transport/video_delivery.h"

#include <utility>

#include "providers/generation/transport/form_query.h"
#include "providers/protocol/url_escape.h"

namespace zolvex::generation {

Context WithVideoDelivery(const Context& ctx, std::chrono::nanoseconds idle) {
  return ctx.WithValue(VideoDeliveryTimeout{idle});
}

std::chrono::nanoseconds VideoDeliveryIdle(const Context& ctx) {
  const VideoDeliveryTimeout* t = ctx.Value<VideoDeliveryTimeout>();
  return t ? t->idle : std::chrono::nanoseconds{0};
}

VideoProviderCredentials VideoCredentialsFromContext(const Context& ctx) {
  const VideoProviderCredentials* c = ctx.Value<VideoProviderCredentials>();
  return c ? *c : VideoProviderCredentials{};
}

Context WithVideoCredentials(const Context& ctx, VideoProviderCredentials credentials) {
  return ctx.WithValue(std::move(credentials));
}

std::string SetVideoCredentialQuery(std::string_view url, std::string_view name,
                                    std::string_view value) {
  // The fragment is cut off first: a '?' behind '#' belongs to the fragment and must not start the
  // query.
  size_t fragment = url.find('#');
  std::string_view tail = fragment == std::string_view::npos ? "" : url.substr(fragment);
  std::string_view head = url.substr(0, fragment);
  size_t q = head.find('?');
  std::string_view base = head.substr(0, q);
  std::string_view raw = q == std::string_view::npos ? "" : head.substr(q + 1);

  const std::string pair = protocol::QueryEscape(name) + "=" + protocol::QueryEscape(value);
  std::string out;
  bool replaced = false;
  size_t start = 0;
  while (start <= raw.size() && !raw.empty()) {
    size_t end = raw.find('&', start);
    if (end == std::string_view::npos) end = raw.size();
    std::string_view piece = raw.substr(start, end - start);
    std::string_view key = piece.substr(0, piece.find('='));
    // Names are compared unescaped. With name "key" and value "z", a=1&key=x&b=2&key=y becomes
    // a=1&key=z&b=2.
    bool match = QueryUnescape(key) == name;
    if (!match || !replaced) {
      if (!out.empty()) out += '&';
      out += match ? std::string_view(pair) : piece;
      replaced = replaced || match;
    }
    start = end + 1;
    if (end == raw.size()) break;
  }
  if (!replaced) {
    if (!out.empty()) out += '&';
    out += pair;
  }
  return std::string(base) + "?" + out + std::string(tail);
}

}  // namespace zolvex::generation
