// The frozen form of an outgoing image request: the exact address, every
// header (credentials and the Idempotency-Key included) and the body bytes,
// with the channel it was meant for and its replay protocol. It is written
// as JSON and sealed whole with the workspace key before it is stored, so
// credential values never rest in the clear; it is opened only to send.
// Nothing here logs a frozen request.
//
// Plain values and pure functions; safe from any thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/kernel/error.h"
#include "base/localcrypto/task_codec.h"
#include "system/outbound/http.h"

namespace zolvex::mediaattempt {

inline constexpr char kManagedMediaProtocol[] = "managed-media-v1";
// The channel id of the managed service's own account.
inline constexpr char kManagedChannelID[] = "zolvex";

// The opened text is not a frozen request; every decoding failure reaches it.
inline const Error kErrWireRequestFormat = Error::New("图片恢复记录格式无效");

struct WireRequest {
  std::string channel_id;
  std::string url;
  // Canonical header names with their values, in the order sent.
  std::vector<std::pair<std::string, std::vector<std::string>>> header;
  std::string body;
  std::string replay_protocol;
  std::string media_type;

  outbound::Headers Headers() const;
  static WireRequest From(std::string channel_id, const outbound::HttpRequest& request,
                          std::string body);
};

// JSON with the keys "ChannelID", "URL", "Header", "Body" (standard base64),
// "ReplayProtocol" and "MediaType".
std::string EncodeWireRequest(const WireRequest& wire);
zolvex::Result<WireRequest> DecodeWireRequest(std::string_view json);

// Sealed as bytes in the "enc:b1:" form (the body raw, then the head as
// JSON), for the BLOB column of the store. Opening also reads the earlier
// "enc:v1:" form of the JSON above, and a stored value with neither prefix
// as plain JSON.
// Whether a stored value holds a frozen request at all (an expired one is
// emptied); looked at without copying megabytes.
inline bool HoldsFrozenRequest(std::string_view cipher) {
  return cipher.find_first_not_of(" \t\r\n") != std::string_view::npos;
}

zolvex::Result<std::string> SealWireRequest(const localcrypto::TaskCodec& codec,
                                            const WireRequest& wire);
// The same with the body given apart from `wire` (whose own body is not
// read), so a request's megabytes are sealed where they lie.
zolvex::Result<std::string> SealWireRequest(const localcrypto::TaskCodec& codec,
                                            const WireRequest& wire, std::string_view body);
zolvex::Result<WireRequest> OpenWireRequest(const localcrypto::TaskCodec& codec,
                                            std::string_view cipher);

}  // namespace zolvex::mediaattempt
