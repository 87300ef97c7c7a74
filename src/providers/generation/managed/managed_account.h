// The managed service account as the generation code uses it: whether a
// sealed API key is stored, the credential that key opens, and the origin
// that authorised it. The connection and the account store are built
// elsewhere; the generation code sees only this port.
//
// Implementations guard their stored credential themselves and are safe
// for concurrent calls from any thread.
#pragma once

#include <memory>
#include <string>

#include "base/kernel/error.h"
#include "base/kernel/not_built.h"

namespace zolvex::generation {

struct ManagedCredential {
  std::string api_key;
  // The provider base address of the key, else the authorisation origin.
  std::string base_url;
  std::string account_id;
  std::string token_id;
  std::string key_name;
};

class ManagedAccount {
 public:
  virtual ~ManagedAccount() = default;

  // A sealed API key is stored.
  virtual bool HasManagedCredential() const = 0;
  // The stored credential. Fails for a revoked credential, for a sealed key
  // that cannot be opened (AppError 500 "local_credential_failed") and when
  // the account is not connected.
  virtual Result<ManagedCredential> Resolve() const = 0;
  // The origin that authorised the account, else the managed service's
  // configured origin.
  virtual std::string Origin() const = 0;
};

// The answer of a program without the managed account connection.
inline const Error kErrManagedAccountNotAvailable = NotBuilt("托管服务账户");

// The account of a program without the managed account connection: no
// stored credential, Resolve fails with kErrManagedAccountNotAvailable, and
// the origin is the managed service's configured one.
std::shared_ptr<const ManagedAccount> UnconnectedManagedAccount();

}  // namespace zolvex::generation
