/*
 * Turns internal failures into wording fit for the page, while a network failure carries its real
 * cause in a record beside the public error. PublicError and WrapPublic try lists of fixed errors
 * first, then PublicNetworkError, and look at free text last. FailureCauseText goes the other way
 * and digs out the recorded cause.
 */
#include "system/desktopupdate/errors.h"

#include "base/kernel/text.h"

namespace zolvex::desktopupdate {

Error NewNetFailure(const Error& public_error, std::optional<Error> cause, bool retryable) {
  return Error::WithDetail(NetFailure{public_error, std::move(cause), retryable},
                           public_error.Text(), Error::TextMode::kMessage, &public_error);
}

std::string FailureCauseText(const Error& error) {
  if (const auto* f = error.As<NetFailure>(); f && f->cause) return f->cause->Text();
  return error.Text();
}

std::optional<Error> PublicNetworkError(const Error& error) {
  // The array order decides when an error matches more than one entry: the first match wins.
  for (const Error& e : kPublicNetworkErrors) {
    if (error.Is(e)) return e;
  }
  return std::nullopt;
}

std::string PublicError(const std::optional<Error>& error) {
  if (!error) return kErrInstallFailed.Text();
  if (error->Is(kErrNetworkIdle)) return kErrNetworkIdle.Text();
  if (error->Is(kErrFeedUnverified) || error->Is(kErrCorrupted)) return kCorruptedText;
  for (const Error& e : {kErrNoPlatformArtifact, kErrInvalidArchive, kErrNotNewer, kErrNoUpdate,
                         kErrNotStaged, kErrUnsupported, kErrUpdatesDisabled}) {
    if (error->Is(e)) return e.Text();
  }
  // Runs before the free-text filter, so a recognised transfer failure keeps its own wording
  // whatever else its chain holds.
  if (auto net = PublicNetworkError(*error)) return net->Text();
  std::string text = error->Text();
  // Anything with a path or a TLS library's words is no help to the user
  // and may carry their folder names.
  if (text.empty() || text.find('/') != std::string::npos || text.find('\\') != std::string::npos ||
      ToLowerAscii(text).find("tls") != std::string::npos) {
    return kRetryLaterText;
  }
  return text;
}

std::optional<Error> WrapPublic(const std::optional<Error>& error) {
  if (!error) return std::nullopt;
  for (const Error& e :
       {kErrNetworkIdle, kErrFeedUnverified, kErrCorrupted, kErrNoPlatformArtifact,
        kErrInvalidArchive, kErrNotNewer, kErrNoUpdate, kErrNotStaged, kErrUnsupported}) {
    if (error->Is(e)) return e;
  }
  if (auto net = PublicNetworkError(*error)) return *net;
  // Only the filtered wording enters the new error; the original is not attached to it.
  return Error::New(PublicError(error));
}

}  // namespace zolvex::desktopupdate
