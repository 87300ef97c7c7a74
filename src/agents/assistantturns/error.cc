/*
 * Puts a ledger refusal into a kernel error as its typed detail and finds it again by that type
 * further along the chain.
 */
#include "agents/assistantturns/error.h"

#include "base/kernel/text.h"

namespace zolvex::assistantturns {

std::string Error::Text() const {
  // Trimming only decides whether the message is blank; it is returned untrimmed.
  if (!Trim(message).empty()) return message;
  return reason;
}

zolvex::Error Error::ToError(const zolvex::Error* cause) const {
  return zolvex::Error::WithDetail(*this, Text(), zolvex::Error::TextMode::kMessage, cause);
}

const Error* FindTurnError(const zolvex::Error& e) { return e.As<Error>(); }

zolvex::Error CorruptTurn(const zolvex::Error* cause) {
  return Error{std::string(kReasonTurnFileCorrupt), std::string(kMessageTurnFileCorrupt)}.ToError(
      cause);
}

}  // namespace zolvex::assistantturns
