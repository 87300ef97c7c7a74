/*
 * Reduces the settings that pick and limit a model endpoint to one comparable hex value, hashing
 * the API key by itself first.
 */
#include "agents/assistant/provider.h"

#include <openssl/sha.h>

#include "base/kernel/random.h"

namespace zolvex::assistant {

std::string DigestHex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string Fingerprint(const Provider& p) {
  std::string joined;
  bool first = true;
  for (const std::string& part :
       {p.channel_id, p.model, p.base_url, p.protocol, DigestHex(p.api_key),
        std::to_string(p.context_window), std::to_string(p.max_tokens)}) {
    // The separator goes before every part but the first, so "ab", "c" and "a", "bc" do not join
    // alike.
    if (!first) joined.push_back('\0');
    first = false;
    joined += part;
  }
  return DigestHex(joined);
}

}  // namespace zolvex::assistant
