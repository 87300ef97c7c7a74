// Secrets of the provider configuration. A redacted copy shows every
// credential (API keys, secret keys, tokens, passwords, private keys, header
// values) as one fixed marker; a save that carries the marker asks for the
// stored value at the same place to be kept. A marker that finds no stored
// value, or whose channel now points at another origin, is refused and never
// saved as if it were a key.
//
// Pure functions over values the caller owns; safe from any thread.
#pragma once

#include <boost/json/value.hpp>
#include <string_view>

#include "base/kernel/error.h"

namespace zolvex::workspace {

inline constexpr std::string_view kRedactedMarker = "__ZOLVEX_REDACTED__";

inline const Error ErrProviderConfigUnmatchedSecret =
    Error::New("本地模型配置包含无法对应的脱敏密钥，请重新填写该密钥");
inline const Error ErrProviderConfigInvalidIdentity =
    Error::New("本地模型配置包含无效或重复的渠道 ID");

// A member name that holds a credential: trimmed, with "_" and "-" removed
// and lower-cased, it is "apikey", "secretkey", "password", "privatekey",
// "secretaccesskey" or "authorization", or ends with "token" or "secret".
bool IsSecretKey(std::string_view name);

// Replaces every secret by the marker, in place: members named by
// IsSecretKey holding anything but null or "", and every non-empty "value"
// of the objects in a "headers" list.
void RedactSecrets(boost::json::value& value);

// Replaces each marker of `incoming` by the usable value stored at the same
// place in `stored` (channels in lists matched by "id", or by position when
// neither list has ids). A marker is kept only while its channel's
// "baseUrl" keeps the stored scheme, host and port. Fails with
// ErrProviderConfigUnmatchedSecret or ErrProviderConfigInvalidIdentity; the
// incoming value may then be partly restored and must be dropped.
Status PreserveSecrets(boost::json::value& incoming, const boost::json::value* stored);

// True when a marker stands anywhere a secret would.
bool ContainsRedactedSecret(const boost::json::value& value);

struct ArrayIdentity {
  bool has_valid = false;  // some entry has a non-empty string "id"
  bool duplicate = false;  // some valid id occurs twice
  bool invalid = false;    // some entry has an "id" of another kind or ""
};
ArrayIdentity InspectArrayIdentity(const boost::json::array& list);

}  // namespace zolvex::workspace
