/*
 * Adapts the workspace repository to the Store interface that the bundle service reads through.
 * Each override passes its arguments to the repository function of the same name and holds no
 * state beyond the repository reference. Lookups of one task or canvas turn the repository's
 * not-found error into the store's own, so callers need to know only that one. The list reads hand
 * results and errors on as they come.
 */
#include "diagnostics/diagnostics/repository_store.h"

#include "store/repository/canvas/canvas_store.h"
#include "store/repository/tasks/diagnostic_store.h"
#include "store/repository/tasks/task_completion.h"

namespace zolvex::diagnostics {
namespace {

// Stays in the unnamed namespace, so code elsewhere reaches it only through NewRepositoryStore and
// the Store interface.
class RepositoryStore final : public Store {
 public:
  explicit RepositoryStore(const repository::Repository& repo) : repo_(repo) {}

  Result<model::Task> TaskForUser(const std::string& user_id, const std::string& task_id) override {
    auto t = repository::TaskForUser(repo_, user_id, task_id);
    // Service::Collect tests for this very error to answer with a 400; the repository's own error
    // would reach its caller untranslated.
    if (!t && t.error().Is(repository::kErrNotFound)) return Fail(kErrStoreNotFound);
    return t;
  }
  Result<model::ZadavuProject> ZadavuProjectForUser(const std::string& user_id,
                                                    const std::string& canvas_id) override {
    auto p = repository::ZadavuProjectForUser(repo_, user_id, canvas_id);
    if (!p && p.error().Is(repository::kErrNotFound)) return Fail(kErrStoreNotFound);
    return p;
  }
  Result<std::vector<model::Task>> DiagnosticTasks(const std::string& user_id, TimePoint from,
                                                   TimePoint to, const std::string& task_id,
                                                   const std::string& canvas_id) override {
    return repository::DiagnosticTasks(repo_, user_id, from, to, task_id, canvas_id);
  }
  Result<std::vector<model::TaskLog>> DiagnosticTaskLogs(const std::string& user_id, TimePoint from,
                                                         TimePoint to, const std::string& task_id,
                                                         const std::string& canvas_id) override {
    return repository::DiagnosticTaskLogs(repo_, user_id, from, to, task_id, canvas_id);
  }
  Result<std::vector<model::ApiCallLog>> DiagnosticAPICallLogs(
      const std::string& user_id, TimePoint from, TimePoint to, const std::string& task_id,
      const std::string& canvas_id) override {
    return repository::DiagnosticAPICallLogs(repo_, user_id, from, to, task_id, canvas_id);
  }
  // This and OffersAssistantTurns tell a caller that the matching read is backed by the
  // repository.
  bool OffersResources() const override { return true; }
  Result<repository::DiagnosticMedia> DiagnosticResources(
      const std::string& user_id, const std::vector<std::string>& task_ids) override {
    // The repository returns media and an optional error side by side. An error wins here, and the
    // media that came with it is dropped.
    repository::DiagnosticMediaResult r = repository::DiagnosticResources(repo_, user_id, task_ids);
    if (r.error) return Fail(*r.error);
    return std::move(r.media);
  }
  bool OffersAssistantTurns() const override { return true; }
  Result<std::vector<model::AssistantTurn>> DiagnosticAssistantTurns(
      const std::string& user_id, TimePoint from, TimePoint to, const std::string& canvas_id,
      const std::string& task_id) override {
    return repository::DiagnosticAssistantTurns(repo_, user_id, from, to, canvas_id, task_id);
  }

 private:
  const repository::Repository& repo_;
};

}  // namespace

std::unique_ptr<Store> NewRepositoryStore(const repository::Repository& repo) {
  return std::make_unique<RepositoryStore>(repo);
}

}  // namespace zolvex::diagnostics
