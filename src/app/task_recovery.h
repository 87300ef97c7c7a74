// The task service's recovery port over the application service: the
// delivery of a succeeded task's stored outputs again, a paused or timed
// out download resumed first, and the provider query of a failed video.
// The recovery of failed images answers NotBuilt until the media attempt
// service takes it.
//
// Any thread may call it; it holds only the service, which outlives it.
#pragma once

#include <memory>

#include "app/service.h"
#include "repository/core/repository.h"
#include "task/dependencies.h"

namespace zolvex::app {

std::shared_ptr<const task::Recovery> NewTaskRecovery(Service& s,
                                                      const repository::Repository& repo);

}  // namespace zolvex::app
