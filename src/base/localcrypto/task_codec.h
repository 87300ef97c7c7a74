// TaskCodec seals and unseals the secret members of a task input document
// under one workspace's key. The secret members are every "apiKey" and
// "secretKey" string at any depth, and the "value" of every object in an
// array held by a member "headers" (every header value, whatever its name).
// Names are compared exactly. An "apiKey" or "secretKey" of "system" names
// the workspace's own channel credential and stays as it is.
//
// A plain value holding the data folder, copied freely; its methods are safe
// from any thread (the key file is read on each call).
#pragma once

#include <boost/json/fwd.hpp>
#include <span>
#include <string>
#include <string_view>

#include "base/kernel/error.h"
#include "base/localcrypto/local_crypto.h"

namespace zolvex::localcrypto {

struct TaskCodec {
  std::string data_dir;

  Result<std::string> Encrypt(std::string_view secret) const;
  // Text starting with "enc:v1:" is unsealed; any other text comes back as
  // it is.
  Result<std::string> Decrypt(std::string_view text) const;
  Result<WorkspaceKey> Key() const;
  // Bytes sealed in the "enc:b1:" form (local_crypto.h).
  Result<std::string> EncryptBytes(std::span<const std::string_view> parts) const;
  Result<std::string> DecryptBytes(std::string_view sealed) const;

  // Seal (or unseal) the secret members in place. The first error ends the
  // walk; members changed before it stay changed. Already sealed members are
  // not sealed twice.
  Status Protect(boost::json::value& value) const;
  Status DecryptValue(boost::json::value& value) const;

  // The document with its secrets unsealed, written compact with sorted keys
  // and \u003c \u003e \u0026 escapes; integers keep every digit. A text that
  // holds no sealed value (blank included) comes back byte for byte.
  Result<std::string> DecryptInputJSON(std::string_view text) const;
};

}  // namespace zolvex::localcrypto
