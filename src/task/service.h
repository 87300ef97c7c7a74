// Service is the one door through which a request for generated media
// becomes a durable task row. CreateTask checks a CreateRequest, makes it
// idempotent per client operation id and input hash, asks the catalogue
// for the route, seals secrets and stores a "queued" row (or a
// "text_replay" row for text the front end keeps itself) through the
// Persistence port, whose insert re-checks idempotency, scope, references
// and the active-task limit in one transaction. Admission wakes nobody:
// the dispatcher finds the row on its next tick.
//
// Every refusal happens before the insert, so a refused request leaves no
// row and sent nothing to a provider.
//
// Threading contract: a Service holds no lock and no mutable state; any
// thread may call it at once, as the ports allow. The application keeps
// one for its lifetime; operation runs build short-lived ones with some
// ports missing.
#pragma once

#include <boost/json/fwd.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/clock.h"
#include "kernel/error.h"
#include "model/task_records.h"
#include "task/create_request.h"
#include "task/dependencies.h"
#include "task/task_store.h"

namespace zolvex::task {

inline constexpr char kAdmittedStage[] = "等待队列调度";
inline constexpr int kAdmittedProgress = 5;
// The provider word of a task that runs through a logical model's route.
inline constexpr char kRoutedProvider[] = "managed";

class Service {
 public:
  Service(std::shared_ptr<const Store> store, Dependencies deps);

  // The presenter's view of the stored row: the new one, or the row an
  // earlier request with the same client operation id and content made.
  // With prepare_only, the built row unsaved and unpresented.
  Result<model::Task> CreateTask(std::string_view user_id, const CreateRequest& request) const;

  // The "metadata.retryOf" rule: a retry must name an existing task of
  // the same type that the image rules let retry.
  Status ValidateRetryType(std::string_view user_id, std::string_view type,
                           const boost::json::object& input) const;

  const Dependencies& deps() const { return deps_; }

 private:
  Result<model::Task> Admit(std::string_view user_id, const CreateRequest& request) const;
  // The earlier task when its stored hash equals the request's, else the
  // 409 conflict.
  Result<model::Task> AdmitExisting(const model::Task& existing,
                                    const CreateRequest& request) const;
  Result<model::Task> MapPersistError(const Error& err, const CreateRequest& request,
                                      int limit) const;
  Result<model::Task> PresentTask(const model::Task& task) const;
  std::string NewID() const;

  std::shared_ptr<const Store> store_;
  Dependencies deps_;
};

}  // namespace zolvex::task
