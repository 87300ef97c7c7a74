// The diagnostic Store over the workspace repository.
#pragma once

#include <memory>

#include "diagnostics/diagnostics/service.h"
#include "store/repository/core/repository.h"

namespace zolvex::diagnostics {

// The repository must outlive the store.
std::unique_ptr<Store> NewRepositoryStore(const repository::Repository& repo);

}  // namespace zolvex::diagnostics
