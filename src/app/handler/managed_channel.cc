/*
 * Hides and restores the managed channel's parts of a configuration, through the account service
 * found on the request, or through the plain `managed` functions with `false` when there is none.
 */
#include "app/handler/managed_channel.h"

#include <boost/json.hpp>

#include "app/handler/request_context.h"
#include "providers/workspace/secrets.h"
#include "tasks/managed/channel.h"
#include "tasks/managed/service.h"

namespace zolvex::handler {
namespace {

// Null both when the request carries no services and when they have no account.
const managed::Service* AccountOf(const http::Request& r) {
  const Services* deps = ServicesOf(r);
  return deps != nullptr ? deps->zolvex.get() : nullptr;
}

}  // namespace

boost::json::value RedactManagedChannel(const http::Request& r, const boost::json::value& config) {
  if (const managed::Service* account = AccountOf(r)) return account->RedactConfig(config);
  return managed::RedactConfig(config, false);
}

void PreserveManagedChannelWrite(const http::Request& r, boost::json::value& incoming,
                                 const boost::json::value& stored) {
  if (const managed::Service* account = AccountOf(r)) {
    return account->PreserveWrite(incoming, stored);
  }
  managed::PreserveManagedChannel(incoming, stored, false);
}

boost::json::value RedactConfigForPage(const http::Request& r, const boost::json::value& config) {
  // Works on the copy RedactManagedChannel returns, so `config` stays intact while RedactSecrets
  // changes `shown` in place.
  boost::json::value shown = RedactManagedChannel(r, config);
  workspace::RedactSecrets(shown);
  return shown;
}

}  // namespace zolvex::handler
