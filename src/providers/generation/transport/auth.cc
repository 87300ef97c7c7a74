/*
 * Sets the channel's API key in the header its API format calls for; formats are compared exactly,
 * so "Claude" with a capital gets the Bearer fallback.
 */
#include "providers/generation/transport/auth.h"

namespace zolvex::generation {

void ApplyAuth(outbound::HttpRequest* request, const Config& config) {
  if (!request) return;
  if (config.api_format == "claude") {
    request->headers.Set("X-Api-Key", config.api_key);
    request->headers.Set("Anthropic-Version", "2023-06-01");
  } else if (config.api_format == "gemini") {
    request->headers.Set("X-Goog-Api-Key", config.api_key);
  } else {
    request->headers.Set("Authorization", "Bearer " + config.api_key);
  }
}

}  // namespace zolvex::generation
