// The signature check of market releases. A release may carry an Ed25519
// attestation over a JSON copy of itself; the keys it may be signed with
// come only from the environment (ZOLVEX_SKILLHUB_TRUSTED_KEYS, a JSON
// object of key id to the standard Base64 of a 32-byte public key), and the
// program carries none. Without keys a release is accepted unsigned unless
// ZOLVEX_SKILLHUB_REQUIRE_SIGNATURE is "true" (in any case, surrounding
// white space ignored).
//
// Stateless: the two variables are read on every call; safe from any
// thread.
#pragma once

#include "agents/skillhub/records.h"
#include "base/kernel/env.h"
#include "base/kernel/environment_names.h"
#include "base/kernel/error.h"

namespace zolvex::skillhub {

// The kinds of refusal, reached by Is: the release does not verify (no
// trusted signature, or content other than what was signed), or the trusted
// keys are missing where signatures are required, or unusable.
inline const Error kErrReleaseUnverified = Error::New("market release not verified");
inline const Error kErrTrustedKeysInvalid = Error::New("market trusted keys unusable");

// Accepts the delivered release or refuses it with a plain error whose text
// says why and whose chain reaches one of the two kinds above. The signed
// payload must equal the release member for member,
// except the attestation (which the payload must not have) and the
// compatibility (ignored on both sides).
Status VerifyRelease(const Release& release, const EnvLookup& env);
// ZOLVEX_SKILLHUB_REQUIRE_SIGNATURE asks for signatures.
bool SignatureRequired(const EnvLookup& env);
Status VerifyRelease(const Release& release);

}  // namespace zolvex::skillhub
