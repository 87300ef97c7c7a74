// The managed media protocol's reference of a task sent as a managed media
// envelope: the latest route attempt of the task's current route run has a
// stored image submission whose query is known. The reference is the
// name-based UUID (version 5, SHA-1) in the OID namespace of
// "<task id>:<attempt id>", so both sides derive it without storing it.
//
// Reads only; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "store/model/task_records.h"
#include "store/repository/core/repository.h"

namespace zolvex::generation {

// Lower-case canonical 36-character form.
std::string ManagedEnvelopeReference(std::string_view task_id, std::string_view attempt_id);

// Nothing when the task was not sent that way or a read fails.
std::optional<std::string> ManagedEnvelopeTaskRef(const repository::Repository& repo,
                                                  const model::Task& task);

}  // namespace zolvex::generation
