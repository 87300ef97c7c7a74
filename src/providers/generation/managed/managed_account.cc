/*
 * Answers the account port with one stateless object shared by all callers: it has no credential,
 * Resolve fails with a fixed error, and the origin is a constant.
 */
#include "providers/generation/managed/managed_account.h"

#include "providers/providerpreset/managed_service.h"

namespace zolvex::generation {
namespace {

class Unconnected final : public ManagedAccount {
 public:
  bool HasManagedCredential() const override { return false; }
  Result<ManagedCredential> Resolve() const override {
    return Fail(kErrManagedAccountNotAvailable);
  }
  std::string Origin() const override { return providerpreset::kManagedOrigin; }
};

}  // namespace

std::shared_ptr<const ManagedAccount> UnconnectedManagedAccount() {
  // Built on the first call; the language makes this initialisation thread-safe, and later calls
  // return the same object.
  static const auto account = std::make_shared<const Unconnected>();
  return account;
}

}  // namespace zolvex::generation
