/*
 * Each error pairs a typed detail that As can find with the text to show and an underlying error
 * kept in its chain.
 */
#include "system/outbound/errors.h"

#include "base/kernel/app_error.h"

namespace zolvex::outbound {

Error BadAuthRequest(std::string message) {
  Error app = zolvex::BadAuthRequest(message).ToError();
  // Copied before message is moved into the detail.
  std::string text = message;
  return Error::WithDetail(BadRequestError{std::move(message)}, std::move(text),
                           Error::TextMode::kMessage, &app);
}

Error NewDNSResolutionError(Error cause) {
  return Error::WithDetail(DNSResolutionError{}, kDNSResolutionMessage, Error::TextMode::kMessage,
                           &cause);
}

}  // namespace zolvex::outbound
