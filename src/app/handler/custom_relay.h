// The custom relay: the page's own requests to a channel the user set up,
// sent to "/api/ai/custom" with the real target in X-Doride-Upstream-URL.
// The relay admits the caller (user, feature switch, per-minute limit, one
// of the user's concurrency slots), checks the target and the operation
// against a fixed allow-list per provider family, attaches the key in the
// family's form, forwards the request without following redirects, and
// returns the answer with the key masked ("[REDACTED]") by its decoded
// value (relay_redaction.h), also when a stream splits it between two
// reads. Nothing of a relayed call is stored.
//
// Each relay request runs on its own request thread; the redactor belongs
// to one answer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/handler/ports.h"
#include "app/handler/relay_redaction.h"
#include "app/handler/services.h"
#include "base/kernel/error.h"
#include "system/http/router.h"

namespace zolvex::outbound {
class Network;
struct ParsedURL;
}  // namespace zolvex::outbound

namespace zolvex::handler {

// The caller is admitted through the services' request scope and the
// platform's relay slots; the key and the failure texts come from their
// relay port.
void RegisterCustomRelayRoutes(http::Group& api, const Services* services,
                               const outbound::Network& network);

// The decoded path that passes the checks, or the refusal.
Result<std::string> NormalizedCustomRelayPath(std::string_view escaped);
// Ok, or an error whose text is the refusal message.
Status AuthorizeCustomRelay(std::string_view method, const outbound::ParsedURL& target,
                            std::string_view format, std::string_view content_type);
// The key of a "Bearer <key>" header, or "自定义渠道 API Key 无效".
Result<std::string> CustomRelayAPIKey(std::string_view authorization);

}  // namespace zolvex::handler
