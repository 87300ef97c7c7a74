/*
 * Takes the wording from the failure classification and only trims it, or for errors without an
 * HTTP reply also shortens it.
 */
#include "app/app/user_facing.h"

#include "base/kernel/text.h"
#include "base/kernel/utf8.h"
#include "providers/failure/classify.h"
#include "providers/failure/errors.h"
#include "providers/failure/stored.h"

namespace zolvex::app {

std::string UserFacingErrorMessage(const Error& error) {
  std::string message = Trim(failure::PersistableTaskFailureMessage(error));
  if (error.As<failure::HTTPError>() != nullptr) return message;
  // Counted in runes, so the cut cannot split a character: 2000 runes pass unchanged, 2001 become
  // 2000 plus "...".
  if (RuneCount(message) <= kUserFacingMessageRunes) return message;
  return FirstRunes(message, kUserFacingMessageRunes) + "...";
}

std::string UserFacingProviderHTTPError(int status, std::string_view status_text,
                                        std::string_view body) {
  return Trim(failure::ClassifyHTTP(status, status_text, body).UserMessage());
}

}  // namespace zolvex::app
