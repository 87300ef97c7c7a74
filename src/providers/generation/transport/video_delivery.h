// What a request that fetches a finished video carries in its Context: the
// idle limit of the delivery (its presence marks the request as a video
// delivery) and the provider's credential values, which must not follow the
// request, or a redirect of it, off the provider's origin.
//
// Plain values; safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/context.h"

namespace zolvex::generation {

// The idle limit of the ordinary video fetches.
inline constexpr std::chrono::seconds kVideoDeliveryIdleTimeout{10};

struct VideoDeliveryTimeout {
  std::chrono::nanoseconds idle{0};
};

struct VideoProviderCredentials {
  std::string origin;  // the provider's base URL
  std::vector<std::string> values;
};

Context WithVideoDelivery(const Context& ctx, std::chrono::nanoseconds idle);
// Zero when the context marks no video delivery.
std::chrono::nanoseconds VideoDeliveryIdle(const Context& ctx);
// An empty set when none is carried.
VideoProviderCredentials VideoCredentialsFromContext(const Context& ctx);
Context WithVideoCredentials(const Context& ctx, VideoProviderCredentials credentials);

// Sets the query parameter `name` of `url` to `value`: the first pair of
// that name is replaced and later ones dropped, or the pair is appended.
// Every other byte of the raw query stays as it was.
std::string SetVideoCredentialQuery(std::string_view url, std::string_view name,
                                    std::string_view value);

}  // namespace zolvex::generation
