// The classifiers: every error, HTTP reply or failure text on the
// generation road becomes one normalised Failure. The first rule that
// applies wins; none of them fails.
//
//   ClassifyError   walks an error chain and decides by the kinds found in
//                   it (submission unknown first, then the managed service,
//                   preparation, cancellation, time-outs, HTTP replies...).
//   ClassifyHTTP    decides from a status and a reply body, letting the
//                   body's text win where the status allows it.
//   ClassifyText    reads one failure text: a message this system stored
//                   earlier, an HTML page, a provider's JSON error or prose.
//
// Pure functions over constant tables and patterns built at program start;
// any number of threads classify at once without locks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/kernel/error.h"
#include "providers/failure/failure.h"

namespace zolvex::failure {

// No error (nullopt) gives the normalised "unknown" failure.
Failure ClassifyError(const std::optional<Error>& err);
// The status text takes no part in the result.
Failure ClassifyHTTP(int status, std::string_view status_text, std::string_view body);
Failure ClassifyText(std::string_view text);
// An application error's status, envelope code, reason word and message.
Failure ClassifyAppError(int status, int code, std::string_view reason, std::string_view message);
// An HTTPError in the chain through ClassifyHTTP, any other error through
// ClassifyText of its text.
Failure ClassifyHTTPErrorCause(const std::optional<Error>& err);
// A failure met while downloading a result: unless it names a cause the
// user must fix, it becomes an uncertain download_failed.
Failure WithDownloadFailure(Failure f, std::string_view task_id);
// A failure met while waiting for a concurrency slot.
Failure WithConcurrencyFailure(Failure f);

}  // namespace zolvex::failure
