/*
 * Builds colon-separated keys from trimmed ids and a decimal index, and turns such strings into
 * fixed-width ids with SHA-256. The effect keys stay readable text; MaterializedAssetID hashes one
 * of them and keeps the whole digest, while the result, version and representation ids go through
 * StableEntityID, which keeps half. No state is held between calls, so equal arguments give equal
 * text.
 */
#include "tasks/task/output_identity.h"

#include <openssl/sha.h>

#include <array>

#include "base/kernel/random.h"
#include "base/kernel/text.h"

namespace zolvex::task {
namespace {

std::array<unsigned char, SHA256_DIGEST_LENGTH> IdentityDigest(std::string_view bytes) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return digest;
}

std::string IdentityHex(const unsigned char* bytes, size_t n) {
  return HexEncode(std::string_view(reinterpret_cast<const char*>(bytes), n));
}

}  // namespace

std::string Sha256Hex(std::string_view bytes) {
  auto digest = IdentityDigest(bytes);
  return IdentityHex(digest.data(), digest.size());
}

std::string MaterializeEffectKey(std::string_view task_id, int64_t output_index) {
  return "materialize:" + Trim(task_id) + ":" + std::to_string(output_index);
}

std::string AttachNodeEffectKey(std::string_view task_id, std::string_view node_id,
                                int64_t output_index) {
  return "attach-node:" + Trim(task_id) + ":" + Trim(node_id) + ":" + std::to_string(output_index);
}

std::string AttachMessageEffectKey(std::string_view task_id, std::string_view message_id,
                                   int64_t output_index) {
  return "attach-message:" + Trim(task_id) + ":" + Trim(message_id) + ":" +
         std::to_string(output_index);
}

// Parts are joined without escaping or trimming, so callers trim ids first, and {"a", "b"} gives
// the same id as {"a:b"}.
std::string StableEntityID(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool first = true;
  for (std::string_view part : parts) {
    // The flag, unlike a test for an empty string, keeps the separator after an empty first part:
    // {"", "x"} is hashed as ":x".
    if (!first) joined += ':';
    joined += part;
    first = false;
  }
  auto digest = IdentityDigest(joined);
  return IdentityHex(digest.data(), 16);
}

std::string MaterializedAssetID(std::string_view task_id, int64_t output_index) {
  return "generation_" + Sha256Hex(MaterializeEffectKey(task_id, output_index));
}

std::string OutputResultID(std::string_view task_id, int64_t output_index) {
  const std::string index = std::to_string(output_index);
  // The string from Trim lives until the whole return expression ends, so the view of it in the
  // list stays valid during the call.
  return StableEntityID({"generation_output", Trim(task_id), index});
}

std::string OutputVersionID(std::string_view task_id, int64_t output_index) {
  const std::string id = Trim(task_id);
  if (output_index == 0) return StableEntityID({"version", id});
  const std::string index = std::to_string(output_index);
  return StableEntityID({"version", id, index});
}

std::string OutputRepresentationID(std::string_view task_id, int64_t output_index) {
  const std::string index = std::to_string(output_index);
  return StableEntityID({"representation", Trim(task_id), index});
}

}  // namespace zolvex::task
