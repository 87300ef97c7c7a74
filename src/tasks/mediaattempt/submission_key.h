// The submission key of a route attempt and the context values that carry
// it to the provider transport. The key is the name-based UUID (version 5,
// SHA-1) in the OID namespace of "<task id>:<attempt id>", so a task run
// again under the same attempt sends the same Idempotency-Key and a new
// attempt sends a new one, without storing the key anywhere.
//
// Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/kernel/context.h"
#include "store/model/catalogue_records.h"

namespace zolvex::mediaattempt {

// Lower-case canonical 36-character form.
std::string SubmissionKey(std::string_view task_id, std::string_view attempt_id);

// Binds the attempt id and its key (also as the generation submission key
// request builders read); an attempt without id leaves ctx as it is.
Context WithAttempt(const Context& ctx, const model::RouteAttempt& attempt);
// "" when the context carries none.
std::string AttemptFromContext(const Context& ctx);
std::string SubmissionKeyFromContext(const Context& ctx);

}  // namespace zolvex::mediaattempt
