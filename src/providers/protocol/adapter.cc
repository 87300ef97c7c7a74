/*
 * Gives a protocol that cannot be used one uniform failure. Every build and parse operation
 * ignores its arguments and returns the error from Unavailable(), which copies the id and reason
 * out of the stored metadata into an UnavailableError. ToError then attaches that record to the
 * error as its detail.
 */
#include "providers/protocol/adapter.h"

namespace zolvex::protocol {

std::string UnavailableError::Text() const {
  if (reason.empty()) return "protocol " + protocol + " is unavailable";
  return "protocol " + protocol + " is unavailable: " + reason;
}

// The error carries both the readable text and a typed detail, so a caller can get at the protocol
// and reason without parsing the message.
zolvex::Error UnavailableError::ToError() const {
  std::string text = Text();
  return zolvex::Error::WithDetail(*this, std::move(text));
}

zolvex::Error UnavailableAdapter::Unavailable() const {
  return UnavailableError{info_.id, info_.unavailable_reason}.ToError();
}

zolvex::Result<RequestSpec> UnavailableAdapter::BuildCreate(const Context&,
                                                            const RequestContext&) const {
  return Fail(Unavailable());
}

zolvex::Result<CreateResult> UnavailableAdapter::ParseCreate(const Context&,
                                                             std::string_view) const {
  return Fail(Unavailable());
}

zolvex::Result<RequestSpec> UnavailableAdapter::BuildPoll(const Context&,
                                                          const PollContext&) const {
  return Fail(Unavailable());
}

zolvex::Result<PollResult> UnavailableAdapter::ParsePoll(const Context&, const PollContext&,
                                                         std::string_view) const {
  return Fail(Unavailable());
}

zolvex::Result<RequestSpec> UnavailableAdapter::BuildCancel(const Context&,
                                                            const PollContext&) const {
  return Fail(Unavailable());
}

}  // namespace zolvex::protocol
