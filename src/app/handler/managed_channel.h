// The managed channel ("zolvex") on the model configuration routes: its
// secrets hidden whenever the configuration is shown, its synced parts and
// stored secrets kept whenever the page writes it back. The workspace's
// account service decides when it runs (its saved key, its origin);
// without it the rules apply to an account without a managed credential.
#pragma once

#include <boost/json/value.hpp>

namespace zolvex::http {
class Request;
}

namespace zolvex::handler {

// A copy of `config` as the request's caller may see it.
boost::json::value RedactManagedChannel(const http::Request& r, const boost::json::value& config);
// The configuration as the page sees it: the managed channel as above,
// every other credential the redaction marker, which a write keeps as the
// stored value.
boost::json::value RedactConfigForPage(const http::Request& r, const boost::json::value& config);
// Rebuilds the managed channel of `incoming` from `stored` in place.
void PreserveManagedChannelWrite(const http::Request& r, boost::json::value& incoming,
                                 const boost::json::value& stored);

}  // namespace zolvex::handler
