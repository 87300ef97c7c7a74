#include "providers/providerpreset/endpoint.h"

#include <boost/url/parse.hpp>

#include "base/kernel/text.h"
#include "providers/providerpreset/managed_service.h"

namespace zolvex::providerpreset {

bool IsZolvexEndpoint(std::string_view base_url) {
  std::string text = Trim(base_url);  // the parsed view refers into it
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return false;
  const boost::urls::url_view& url = *parsed;
  if (ToLowerAscii(url.scheme()) != "https") return false;
  if (url.has_userinfo()) return false;
  if (url.has_port() && !url.port().empty() && url.port() != "443") return false;
  // host_address is the host without the brackets of an IP literal.
  return ToLowerAscii(url.host_address()) == kManagedHost;
}

}  // namespace zolvex::providerpreset
