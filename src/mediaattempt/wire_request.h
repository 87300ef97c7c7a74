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

#include "kernel/error.h"
#include "localcrypto/task_codec.h"
#include "outbound/http.h"

namespace zolvex::mediaattempt {

inline constexpr char kManagedMediaProtocol[] = "managed-media-v1";
// The channel id of the managed service's own account.
inline constexpr char kManagedChannelID[] = "zolvex";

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

// Sealed into the "enc:v1:" form; a stored value without that prefix is
// read as plain JSON.
zolvex::Result<std::string> SealWireRequest(const localcrypto::TaskCodec& codec,
                                            const WireRequest& wire);
zolvex::Result<WireRequest> OpenWireRequest(const localcrypto::TaskCodec& codec,
                                            std::string_view cipher);

}  // namespace zolvex::mediaattempt
