#include "tasks/task/zadavu_failure_scan.h"

#include <algorithm>
#include <utility>

#include "store/repository/resources/generation_delivery_store.h"
#include "tasks/task/zadavu_bind_pass.h"

namespace zolvex::task {

Status ZadavuFailureScan::Run(const ZadavuFailureDeps& deps, int page_size) {
  if (!deps.repo) return Ok();
  std::lock_guard lock(mu_);
  if (page_size < 1) page_size = 64;
  auto page = repository::FailedZadavuGenerationTasks(*deps.repo, after_id_, page_size);
  if (!page) {
    if (BindInfrastructureUnavailable(page.error())) return Ok();
    return Fail(page.error());
  }
  const bool full = static_cast<int>(page->size()) == page_size;
  after_id_ = full ? page->back().id : std::string();

  std::optional<Error> last;
  struct Group {
    std::string user_id;
    std::string zadavu_id;
    std::vector<model::Task> tasks;
    std::vector<model::TaskOutcome> outcomes;
  };
  std::vector<Group> groups;
  for (const model::Task& t : *page) {
    cycle_.insert(t.id);
    Result<model::TaskOutcome> outcome =
        deps.outcome ? deps.outcome(t) : Fail("task outcome is not available");
    if (!outcome) {
      last = outcome.error();
      continue;
    }
    auto g = std::find_if(groups.begin(), groups.end(), [&](const Group& x) {
      return x.user_id == t.user_id && x.zadavu_id == t.project_id;
    });
    if (g == groups.end()) g = groups.insert(groups.end(), Group{t.user_id, t.project_id, {}, {}});
    g->tasks.push_back(t);
    g->outcomes.push_back(std::move(*outcome));
  }

  for (const Group& g : groups) {
    Result<std::optional<int64_t>> revision =
        deps.revision ? deps.revision(g.user_id, g.zadavu_id) : Fail("canvas is not available");
    if (!revision) {
      if (!BindInfrastructureUnavailable(revision.error())) last = revision.error();
      continue;
    }
    if (!*revision) continue;  // the canvas is gone: no node waits any more
    bool unchanged = true;
    for (size_t i = 0; i < g.tasks.size() && unchanged; ++i) {
      auto seen = checked_.find(g.tasks[i].id);
      unchanged =
          seen != checked_.end() &&
          seen->second == Check{g.outcomes[i], g.tasks[i].provider_cancel_status, **revision};
    }
    if (unchanged) continue;
    Result<int64_t> written = deps.record(g.user_id, g.zadavu_id, g.tasks, g.outcomes);
    if (!written) {
      last = written.error();
      continue;
    }
    for (size_t i = 0; i < g.tasks.size(); ++i) {
      checked_[g.tasks[i].id] = Check{g.outcomes[i], g.tasks[i].provider_cancel_status, *written};
    }
  }

  if (!full) {
    // The cycle through the pages ends here: forget the tasks it did not
    // meet (deleted, retried or no longer failed).
    std::erase_if(checked_, [&](const auto& entry) { return !cycle_.contains(entry.first); });
    cycle_.clear();
  }
  if (last) return Fail(*last);
  return Ok();
}

}  // namespace zolvex::task
