#include "tasks/mediaattempt/wire_request.h"

#include <algorithm>
#include <boost/json.hpp>
#include <optional>

#include "base/kernel/base64.h"
#include "base/kernel/json.h"

namespace zolvex::mediaattempt {
namespace {

namespace json = boost::json;

std::string StringMember(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

}  // namespace

outbound::Headers WireRequest::Headers() const {
  outbound::Headers out;
  for (const auto& [name, values] : header) {
    for (const std::string& value : values) out.Add(name, value);
  }
  return out;
}

WireRequest WireRequest::From(std::string channel_id, const outbound::HttpRequest& request,
                              std::string body) {
  WireRequest wire;
  wire.channel_id = std::move(channel_id);
  wire.url = request.url;
  for (const auto& [name, value] : request.headers.entries()) {
    std::string key = outbound::CanonicalHeaderKey(name);
    auto it = std::find_if(wire.header.begin(), wire.header.end(),
                           [&](const auto& entry) { return entry.first == key; });
    if (it == wire.header.end()) {
      wire.header.emplace_back(std::move(key), std::vector<std::string>{value});
    } else {
      it->second.push_back(value);
    }
  }
  wire.body = std::move(body);
  return wire;
}

std::string EncodeWireRequest(const WireRequest& wire) {
  json::object header;
  for (const auto& [name, values] : wire.header) {
    json::array list;
    for (const std::string& v : values) list.emplace_back(v);
    header[name] = std::move(list);
  }
  json::object head;
  head["ChannelID"] = wire.channel_id;
  head["URL"] = wire.url;
  head["Header"] = std::move(header);
  head["ReplayProtocol"] = wire.replay_protocol;
  head["MediaType"] = wire.media_type;
  // The body (up to 64 MiB) is appended as its base64 text, which needs no
  // escaping, instead of passing through a JSON value and the writer: each
  // would copy it once more.
  std::string body = Base64Encode(wire.body);
  const size_t padding = (4 - body.size() % 4) % 4;
  std::string out = WriteJson(head);
  out.pop_back();  // the closing brace
  out.reserve(out.size() + body.size() + padding + 12);
  out.append(",\"Body\":\"").append(body).append(padding, '=').append("\"}");
  return out;
}

namespace {

// The head (every member before the body) and the base64 body, when the
// body is the last member as the encoder appends it; a text written
// otherwise is parsed whole.
struct AppendedBody {
  std::string_view head;
  std::string_view body;
};

std::optional<AppendedBody> SplitAppendedBody(std::string_view text) {
  constexpr std::string_view kMember = ",\"Body\":\"";
  constexpr std::string_view kEnd = "\"}";
  if (!text.ends_with(kEnd)) return std::nullopt;
  const size_t at = text.rfind(kMember);
  if (at == std::string_view::npos || at + kMember.size() > text.size() - kEnd.size()) {
    return std::nullopt;
  }
  const size_t from = at + kMember.size();
  std::string_view body = text.substr(from, text.size() - kEnd.size() - from);
  // Base64 has neither; either one means the member is not what it seems.
  if (body.find_first_of("\"\\") != std::string_view::npos) return std::nullopt;
  return AppendedBody{text.substr(0, at), body};
}

}  // namespace

zolvex::Result<WireRequest> DecodeWireRequest(std::string_view text) {
  // The body is most of a frozen request: it is decoded straight from the
  // text instead of through a parsed JSON string and a copy of it.
  std::optional<AppendedBody> appended = SplitAppendedBody(text);
  std::string head;
  if (appended) head = std::string(appended->head) + "}";
  ZX_ASSIGN_OR_RETURN(json::object o, ParseJsonObject(appended ? std::string_view(head) : text));
  WireRequest wire;
  wire.channel_id = StringMember(o, "ChannelID");
  wire.url = StringMember(o, "URL");
  if (const json::value* h = o.if_contains("Header"); h != nullptr && !h->is_null()) {
    if (!h->is_object()) return Fail(kErrWireRequestFormat);
    for (const auto& [name, values] : h->get_object()) {
      if (!values.is_array()) return Fail(kErrWireRequestFormat);
      std::vector<std::string> list;
      for (const json::value& v : values.get_array()) {
        if (!v.is_string()) return Fail(kErrWireRequestFormat);
        list.emplace_back(v.get_string());
      }
      wire.header.emplace_back(std::string(name), std::move(list));
    }
  }
  if (appended) {
    ZX_ASSIGN_OR_RETURN(wire.body, Base64DecodePadded(appended->body));
  } else {
    ZX_ASSIGN_OR_RETURN(wire.body, Base64DecodePadded(StringMember(o, "Body")));
  }
  wire.replay_protocol = StringMember(o, "ReplayProtocol");
  wire.media_type = StringMember(o, "MediaType");
  return wire;
}

namespace {

// The head: every member but the body, as JSON.
std::string EncodeWireHead(const WireRequest& wire) {
  json::object header;
  for (const auto& [name, values] : wire.header) {
    json::array list;
    for (const std::string& v : values) list.emplace_back(v);
    header[name] = std::move(list);
  }
  json::object head;
  head["ChannelID"] = wire.channel_id;
  head["URL"] = wire.url;
  head["Header"] = std::move(header);
  head["ReplayProtocol"] = wire.replay_protocol;
  head["MediaType"] = wire.media_type;
  return WriteJson(head);
}

constexpr size_t kHeadLengthBytes = 8;

std::string HeadLength(size_t n) {
  std::string out(kHeadLengthBytes, '\0');
  for (size_t i = 0; i < kHeadLengthBytes; ++i) {
    out[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  }
  return out;
}

}  // namespace

zolvex::Result<std::string> SealWireRequest(const localcrypto::TaskCodec& codec,
                                            const WireRequest& wire) {
  return SealWireRequest(codec, wire, wire.body);
}

zolvex::Result<std::string> SealWireRequest(const localcrypto::TaskCodec& codec,
                                            const WireRequest& wire, std::string_view body) {
  // Sealed as bytes: the raw body, the head, then the head's length. The
  // body goes in first so that opening leaves it where it is, and nothing
  // of up to 64 MiB is encoded, joined or copied on the way in.
  const std::string head = EncodeWireHead(wire);
  const std::string length = HeadLength(head.size());
  const std::string_view parts[] = {body, head, length};
  return codec.EncryptBytes(parts);
}

namespace {

zolvex::Result<WireRequest> Decoded(zolvex::Result<WireRequest> wire) {
  if (!wire && !wire.error().Is(kErrWireRequestFormat)) {
    return Fail(Error::WithIdentity(wire.error(), kErrWireRequestFormat));
  }
  return wire;
}

}  // namespace

zolvex::Result<WireRequest> OpenWireRequest(const localcrypto::TaskCodec& codec,
                                            std::string_view cipher) {
  if (!cipher.starts_with(localcrypto::kSealedBytesPrefix)) {
    // Sealed before requests were kept as bytes (or plain JSON).
    ZX_ASSIGN_OR_RETURN(std::string plain, codec.Decrypt(cipher));
    return Decoded(DecodeWireRequest(plain));
  }
  ZX_ASSIGN_OR_RETURN(std::string plain, codec.DecryptBytes(cipher));
  if (plain.size() < kHeadLengthBytes) return Fail(kErrWireRequestFormat);
  size_t head_size = 0;
  for (size_t i = 0; i < kHeadLengthBytes; ++i) {
    head_size |= size_t{static_cast<unsigned char>(plain[plain.size() - kHeadLengthBytes + i])}
                 << (8 * i);
  }
  if (head_size > plain.size() - kHeadLengthBytes) return Fail(kErrWireRequestFormat);
  const size_t body_size = plain.size() - kHeadLengthBytes - head_size;
  ZX_ASSIGN_OR_RETURN(
      WireRequest wire,
      Decoded(DecodeWireRequest(std::string_view(plain).substr(body_size, head_size))));
  plain.resize(body_size);
  wire.body = std::move(plain);
  return wire;
}

}  // namespace zolvex::mediaattempt
