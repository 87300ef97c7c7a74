#include "tasks/task/queries.h"

#include <algorithm>
#include <boost/json.hpp>
#include <climits>
#include <iterator>
#include <map>
#include <set>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "store/repository/core/repository.h"
#include "tasks/task/admission_errors.h"
#include "tasks/task/admission_rules.h"
#include "tasks/task/service.h"

namespace zolvex::task {
namespace {

// Rows per page of the store's candidate reads, and the most pages of ended
// tasks read while the dispatch evidence is unreadable.
constexpr int kCandidatePageSize = 100;
constexpr int kUnreadableEvidencePages = 2;
// The fewest candidates presented at once while filling an active list:
// each presentation has reads of its own, so the last few missing
// summaries are not looked for one or two at a time.
constexpr size_t kMinPresentedSlice = 10;

bool IsActiveTaskSummary(const Summary& s) {
  if (s.outcome) {
    const std::string phase = ToLowerAscii(Trim(s.outcome->phase));
    return phase == "running" || phase == "retrievable" || phase == "fetching";
  }
  return model::IsActiveTaskStatus(s.status);
}

std::vector<Summary> FilterActiveTaskSummaries(std::vector<Summary> summaries, int limit) {
  std::vector<Summary> out;
  for (Summary& s : summaries) {
    if (limit > 0 && static_cast<int>(out.size()) >= limit) break;
    if (IsActiveTaskSummary(s)) out.push_back(std::move(s));
  }
  return out;
}

bool RecoveryStillOpen(const model::Task& t) {
  return !t.recovery_outcome || (*t.recovery_outcome != model::kRecoveryOutcomeNoResult &&
                                 *t.recovery_outcome != model::kRecoveryOutcomeUnrecoverable);
}

}  // namespace

Result<ListOptions> ListOptionsFromQuery(std::string_view page_size, std::string_view project_id,
                                         std::string_view active_only) {
  ListOptions options;
  options.limit = kDefaultListLimit;
  if (!page_size.empty()) {
    std::optional<int64_t> n = ParseDecimalInt(page_size);
    if (!n || *n <= 0) return Fail(InvalidArgument(kBadPageSizeMessage));
    options.limit = *n > INT_MAX ? INT_MAX : static_cast<int>(*n);
  }
  options.project_id = std::string(project_id);
  options.active_only = active_only == "true";
  return options;
}

Error TaskReadError(const Error& err) {
  if (FindAppError(err) != nullptr || !err.Is(repository::kErrNotFound)) return err;
  return WrapAppError(404, repository::kErrNotFound.Text(), err).ToError();
}

void Service::HydrateProviderRequestID(model::Task& task) const {
  if (!task.provider_request_id.empty() || !store_) return;
  auto id = store_->LatestProviderRequestID(task.id);
  if (id) task.provider_request_id = std::move(*id);
}

void Service::HydrateOutcomeProviderRequestIDs(std::vector<model::Task>& tasks,
                                               const ListingCapabilities& caps) const {
  std::vector<model::Task*> open;
  for (model::Task& t : tasks) {
    const bool ended =
        t.status == model::kTaskStatusFailed || t.status == model::kTaskStatusCancelled;
    if (t.provider_request_id.empty() && ended && RecoveryStillOpen(t)) open.push_back(&t);
  }
  if (open.empty()) return;
  if (!caps.latest_provider_request_ids) {
    for (model::Task* t : open) HydrateProviderRequestID(*t);
    return;
  }
  std::vector<std::string> ids;
  ids.reserve(open.size());
  for (const model::Task* t : open) ids.push_back(t->id);
  auto found = caps.latest_provider_request_ids(ids);
  if (!found) return;
  for (model::Task* t : open) {
    auto it = found->find(t->id);
    t->provider_request_id = it == found->end() ? std::string() : it->second;
  }
}

Result<std::vector<Summary>> Service::PresentSummaries(
    const std::vector<model::Task>& tasks) const {
  if (!deps_.present) return Fail(ServiceUnavailable());
  std::optional<std::vector<Summary>> view = deps_.present->Summaries(tasks);
  if (!view) return Fail(ServiceUnavailable());
  return std::move(*view);
}

Result<model::Task> Service::Get(std::string_view user_id, std::string_view task_id) const {
  if (!store_) return Fail(ServiceUnavailable(kErrTaskStoreRequired));
  if (!deps_.present) return Fail(ServiceUnavailable());
  ZX_ASSIGN_OR_RETURN(model::Task task, store_->TaskForUser(user_id, task_id));
  HydrateProviderRequestID(task);
  return PresentTask(task);
}

Result<model::Task> Service::State(std::string_view user_id, std::string_view task_id) const {
  if (!store_) return Fail(ServiceUnavailable(kErrTaskStoreRequired));
  if (!deps_.present) return Fail(ServiceUnavailable());
  ZX_ASSIGN_OR_RETURN(model::Task task, store_->TaskStateForUser(user_id, task_id));
  std::optional<model::Task> view = deps_.present->State(std::move(task));
  if (!view) return Fail(ServiceUnavailable());
  return std::move(*view);
}

std::vector<Result<model::Task>> Service::GetEach(std::string_view user_id,
                                                  const std::vector<std::string>& task_ids) const {
  auto all_fail = [&](const Error& err) {
    return std::vector<Result<model::Task>>(task_ids.size(), Result<model::Task>(Fail(err)));
  };
  if (!store_) return all_fail(ServiceUnavailable(kErrTaskStoreRequired));
  if (!deps_.present) return all_fail(ServiceUnavailable());
  auto rows = store_->TasksForUser(user_id, task_ids);
  if (!rows) return all_fail(rows.error());
  std::vector<std::string> unnamed;
  for (const model::Task& t : *rows) {
    if (t.provider_request_id.empty()) unnamed.push_back(t.id);
  }
  if (!unnamed.empty()) {
    if (auto found = store_->LatestProviderRequestIDs(unnamed)) {
      for (model::Task& t : *rows) {
        if (!t.provider_request_id.empty()) continue;
        if (auto it = found->find(t.id); it != found->end()) t.provider_request_id = it->second;
      }
    }
  }
  std::vector<std::optional<model::Task>> views = deps_.present->Tasks(*rows);
  std::map<std::string_view, size_t> at;
  for (size_t i = 0; i < rows->size(); ++i) at.emplace((*rows)[i].id, i);
  // A view moves into its first answer; an id asked again copies that one.
  std::map<size_t, size_t> answered;
  std::vector<Result<model::Task>> out;
  out.reserve(task_ids.size());
  for (const std::string& id : task_ids) {
    auto it = at.find(id);
    if (it == at.end()) {
      out.push_back(Fail(repository::kErrNotFound));
    } else if (it->second >= views.size() || !views[it->second]) {
      out.push_back(Fail(ServiceUnavailable()));
    } else if (auto seen = answered.find(it->second); seen != answered.end()) {
      out.push_back(out[seen->second]);
    } else {
      answered.emplace(it->second, out.size());
      out.push_back(std::move(*views[it->second]));
    }
  }
  return out;
}

Result<model::Task> Service::FindOperation(std::string_view user_id, std::string_view project_id,
                                           std::string_view client_operation_id) const {
  const std::string project = Trim(project_id);
  const json::object input{{"metadata", json::object{{"clientOperationId", client_operation_id}}}};
  ZX_ASSIGN_OR_RETURN(std::optional<std::string> operation_id, ClientOperationID(&input));
  if (project.empty() || !operation_id) {
    return Fail(InvalidArgument(kOperationLookupNeedsScopeMessage));
  }
  if (!store_) return Fail(ServiceUnavailable(kErrTaskStoreRequired));
  ZX_ASSIGN_OR_RETURN(std::optional<model::Task> task,
                      store_->TaskByClientOperation(user_id, *operation_id));
  if (!task || task->project_id != project) {
    return Fail(NotFound(kOperationNotFoundMessage));
  }
  HydrateProviderRequestID(*task);
  return PresentTask(*task);
}

Result<std::vector<model::TaskLog>> Service::Logs(std::string_view user_id,
                                                  std::string_view task_id) const {
  if (!store_) return Fail(ServiceUnavailable(kErrTaskStoreRequired));
  if (!deps_.present) return Fail(ServiceUnavailable());
  ZX_ASSIGN_OR_RETURN(std::vector<model::TaskLog> rows, store_->Logs(user_id, task_id));
  std::optional<std::vector<model::TaskLog>> view = deps_.present->Logs(std::move(rows));
  if (!view) return Fail(ServiceUnavailable());
  return std::move(*view);
}

Result<std::vector<Summary>> Service::TasksWithOptions(std::string_view user_id,
                                                       const ListOptions& options) const {
  if (!store_) return Fail(ServiceUnavailable(kErrTaskStoreRequired));
  if (!deps_.present) return Fail(ServiceUnavailable());
  if (options.active_only) return ListActive(user_id, options.limit, options.project_id);
  ZX_ASSIGN_OR_RETURN(std::vector<model::Task> tasks,
                      store_->List(user_id, options.limit, options.project_id, false));
  HydrateOutcomeProviderRequestIDs(tasks, store_->Listing());
  return PresentSummaries(tasks);
}

Status Service::AppendTasksWithOptions(std::string& out, std::string_view user_id,
                                       const ListOptions& options) const {
  if (!store_) return Fail(ServiceUnavailable(kErrTaskStoreRequired));
  if (!deps_.present) return Fail(ServiceUnavailable());
  // The active list keeps the summaries it pages through by their outcome,
  // so it is made as values first.
  if (options.active_only) {
    ZX_ASSIGN_OR_RETURN(std::vector<Summary> summaries,
                        ListActive(user_id, options.limit, options.project_id));
    AppendSummariesJson(out, summaries);
    return Ok();
  }
  ZX_ASSIGN_OR_RETURN(std::vector<model::Task> tasks,
                      store_->List(user_id, options.limit, options.project_id, false));
  HydrateOutcomeProviderRequestIDs(tasks, store_->Listing());
  if (!deps_.present->AppendSummaries(out, tasks)) return Fail(ServiceUnavailable());
  return Ok();
}

Result<std::vector<Summary>> Service::ListActive(std::string_view user_id, int limit,
                                                 std::string_view project_id) const {
  if (limit < 1 || limit > kMaxListLimit) limit = kDefaultListLimit;
  const ListingCapabilities caps = store_->Listing();
  auto evidence_readable = [&] { return caps.evidence_readable ? caps.evidence_readable() : true; };

  if (!caps.active_candidates_after) {
    const bool readable = evidence_readable();
    ZX_ASSIGN_OR_RETURN(std::vector<model::Task> tasks,
                        store_->List(user_id, limit, project_id, readable));
    HydrateOutcomeProviderRequestIDs(tasks, caps);
    ZX_ASSIGN_OR_RETURN(std::vector<Summary> summaries, PresentSummaries(tasks));
    return FilterActiveTaskSummaries(std::move(summaries), limit);
  }

  std::vector<Summary> out;
  // A summary is large (some thirty members): a list that grew would move
  // every summary it already holds each time.
  out.reserve(static_cast<size_t>(limit));
  std::set<std::string> taken;
  auto full = [&] { return static_cast<int>(out.size()) >= limit; };
  // Candidates presented so far, active or not.
  size_t presented = 0;
  // Appends the active summaries of `tasks` that are not taken yet. A page
  // is presented a slice at a time, about as large as what is still
  // missing: presenting a summary reads its outputs and evidence, and most
  // candidates of a live list are active, so the rest of a page is usually
  // never needed.
  // How many candidates to look at next: what is still missing, at least
  // kMinPresentedSlice, and once some were found, as many as the share of
  // active ones so far says the missing ones need, since every slice (and
  // every page) pays for its reads again.
  auto wanted = [&] {
    const size_t missing = static_cast<size_t>(limit) - out.size();
    size_t size = std::max(missing, kMinPresentedSlice);
    if (!out.empty()) size = std::max(size, (missing * presented + out.size() - 1) / out.size());
    return size;
  };
  auto take = [&](std::vector<model::Task> tasks) -> Status {
    std::erase_if(tasks, [&](const model::Task& t) { return taken.contains(t.id); });
    // A store that reads many request ids at once reads the whole page's in
    // one statement rather than one per slice.
    const bool batched = static_cast<bool>(caps.latest_provider_request_ids);
    if (batched) HydrateOutcomeProviderRequestIDs(tasks, caps);
    // pending[next...] are the candidates not presented yet. A row is
    // large: a slice is moved into a vector of its own, unless it starts
    // the page and what follows it is shorter, which is then moved out
    // instead and the slice presented where it is.
    std::vector<model::Task> pending = std::move(tasks);
    size_t next = 0;
    while (next < pending.size() && !full()) {
      const size_t size = std::min(wanted(), pending.size() - next);
      const auto from = pending.begin() + static_cast<std::ptrdiff_t>(next);
      const auto cut = from + static_cast<std::ptrdiff_t>(size);
      std::vector<model::Task> slice;
      if (next == 0 && pending.size() - size < size) {
        std::vector<model::Task> rest(std::make_move_iterator(cut),
                                      std::make_move_iterator(pending.end()));
        pending.erase(cut, pending.end());
        slice = std::move(pending);
        pending = std::move(rest);
      } else {
        slice.assign(std::make_move_iterator(from), std::make_move_iterator(cut));
        next += size;
      }
      presented += slice.size();
      if (!batched) HydrateOutcomeProviderRequestIDs(slice, caps);
      ZX_ASSIGN_OR_RETURN(std::vector<Summary> summaries, PresentSummaries(slice));
      for (Summary& s : summaries) {
        if (full()) break;
        if (!IsActiveTaskSummary(s) || taken.contains(s.id)) continue;
        taken.insert(s.id);
        out.push_back(std::move(s));
      }
    }
    return Ok();
  };
  // Pages newest first until the limit, a short page or max_pages. The
  // first page is `first_page` rows, the others kCandidatePageSize, or when
  // `sized` as many as are wanted next once some active ones were found.
  auto page_through = [&](const TaskPageFunc& read, int max_pages, int first_page,
                          bool sized) -> Status {
    std::optional<TimePoint> cursor;
    std::string cursor_id;
    for (int page = 0; !full() && (max_pages <= 0 || page < max_pages); ++page) {
      int size = page == 0 ? first_page : kCandidatePageSize;
      if (page > 0 && sized && !out.empty()) {
        size = static_cast<int>(std::min(wanted(), static_cast<size_t>(kCandidatePageSize)));
      }
      ZX_ASSIGN_OR_RETURN(std::vector<model::Task> tasks,
                          read(user_id, project_id, cursor, cursor_id, size));
      if (tasks.empty()) break;
      const bool last = static_cast<int>(tasks.size()) < size;
      cursor = tasks.back().created_at;
      cursor_id = tasks.back().id;
      ZX_RETURN_IF_ERROR(take(std::move(tasks)));
      if (last) break;
    }
    return Ok();
  };

  // Most candidates of a live list are active, so the first page is the
  // list's length and the next ones what the share found says is missing: a
  // candidate row is large and costs its read and its record even when it
  // is never presented, where another page costs one more statement.
  const int first_page = std::min(kCandidatePageSize, limit);
  ZX_RETURN_IF_ERROR(page_through(caps.active_candidates_after, 0, first_page, true));
  // The probe costs statements of its own; a list the candidates filled
  // never needs its answer.
  if (!full() && !evidence_readable()) {
    if (caps.terminal_for_unreadable_evidence_after) {
      ZX_RETURN_IF_ERROR(page_through(caps.terminal_for_unreadable_evidence_after,
                                      kUnreadableEvidencePages, kCandidatePageSize, false));
    } else {
      ZX_ASSIGN_OR_RETURN(std::vector<model::Task> tasks,
                          store_->List(user_id, limit, project_id, false));
      ZX_RETURN_IF_ERROR(take(std::move(tasks)));
    }
  }
  return out;
}

}  // namespace zolvex::task
