/*
 * Supplies the account used while no managed service is connected: it reports no credential, and
 * resolving one fails with a 503 error whose reason is "not_available", yet it still answers the
 * origin. Callers share one stateless instance.
 */
#include "generation/managed/managed_account.h"

#include "kernel/app_error.h"
#include "providerpreset/managed_service.h"

namespace zolvex::generation {
namespace {

class Unconnected final : public ManagedAccount {
 public:
  bool HasManagedCredential() const override { return false; }
  Result<ManagedCredential> Resolve() const override {
    AppError e =
        WrapAppError(503, "托管服务账户暂不可用：当前版本尚未接入", kErrManagedAccountNotAvailable);
    e.reason = "not_available";
    return Fail(e);
  }
  std::string Origin() const override { return providerpreset::kManagedOrigin; }
};

}  // namespace

std::shared_ptr<const ManagedAccount> UnconnectedManagedAccount() {
  static const auto account = std::make_shared<const Unconnected>();
  return account;
}

}  // namespace zolvex::generation
