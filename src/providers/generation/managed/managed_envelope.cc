/*
 * Derives a stable reference for a task from its id and the id of its route attempt.
 * ManagedEnvelopeTaskRef first checks in the repository that the latest attempt qualifies, then
 * hashes the two ids through ManagedEnvelopeReference. Equal ids give an equal reference, so it
 * can be computed again at any time.
 */
#include "providers/generation/managed/managed_envelope.h"

#include <openssl/sha.h>

#include <array>

#include "base/kernel/random.h"
#include "base/kernel/text.h"
#include "store/repository/catalogue/logical_model_store.h"
#include "store/repository/tasks/image_submission_store.h"

namespace zolvex::generation {
namespace {

// 6ba7b812-9dad-11d1-80b4-00c04fd430c8
constexpr std::array<unsigned char, 16> kOidNamespace = {
    0x6b, 0xa7, 0xb8, 0x12, 0x9d, 0xad, 0x11, 0xd1, 0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

}  // namespace

std::string ManagedEnvelopeReference(std::string_view task_id, std::string_view attempt_id) {
  // The namespace goes in as 16 raw bytes, not as text. It contains a zero byte, so the hash must
  // be given the explicit length.
  std::string name(kOidNamespace.begin(), kOidNamespace.end());
  name.append(task_id);
  name.push_back(':');
  name.append(attempt_id);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(name.data()), name.size(), digest);
  // Sets the version to 5 and then the variant bits to 10: 0xab becomes 0x5b here, and 0xff
  // becomes 0xbf below.
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0f) | 0x50);
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3f) | 0x80);
  // SHA-1 yields 20 bytes, of which the first 16 are kept.
  std::string hex = HexEncode(std::string_view(reinterpret_cast<const char*>(digest), 16));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

std::optional<std::string> ManagedEnvelopeTaskRef(const repository::Repository& repo,
                                                  const model::Task& task) {
  auto attempt = repository::LatestRouteAttempt(repo, task.id);
  // An attempt left from another route run must not lend its reference to the current one.
  if (!attempt || attempt->route_run != task.route_run) return std::nullopt;
  auto submission = repository::ImageSubmission(repo, attempt->id, task.id, task.user_id);
  if (!submission || Trim(submission->query_cipher).empty()) return std::nullopt;
  return ManagedEnvelopeReference(task.id, attempt->id);
}

}  // namespace zolvex::generation
