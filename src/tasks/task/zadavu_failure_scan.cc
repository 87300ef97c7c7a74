#include "tasks/task/zadavu_failure_scan.h"

#include <algorithm>
#include <utility>

#include "base/kernel/fail_point.h"
#include "store/repository/core/cache_release.h"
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
  // A full page moves the cursor past it, so that tasks left owed by an
  // error do not hold back the ones behind them; a short page starts the
  // next run from the front.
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
    Result<model::TaskOutcome> outcome =
        deps.outcome ? deps.outcome(t) : Fail("task outcome is not available");
    if (!outcome) {
      last = outcome.error();
      continue;  // still owed: the next cycle tries it again
    }
    auto g = std::find_if(groups.begin(), groups.end(), [&](const Group& x) {
      return x.user_id == t.user_id && x.zadavu_id == t.project_id;
    });
    if (g == groups.end()) g = groups.insert(groups.end(), Group{t.user_id, t.project_id, {}, {}});
    g->tasks.push_back(t);
    g->outcomes.push_back(std::move(*outcome));
  }

  // The page is claimed and read; nothing of it is written yet.
  if (!groups.empty()) FailPoint("canvas_failures.before_write");

  std::vector<std::string> written;
  auto settle = [&written](const Group& g) {
    for (const model::Task& t : g.tasks) written.push_back(t.id);
  };
  for (const Group& g : groups) {
    Result<std::optional<int64_t>> revision =
        deps.revision ? deps.revision(g.user_id, g.zadavu_id) : Fail("canvas is not available");
    if (!revision) {
      if (!BindInfrastructureUnavailable(revision.error())) last = revision.error();
      continue;
    }
    if (!*revision) {
      settle(g);  // the canvas is gone: no node waits any more
      continue;
    }
    Result<int64_t> saved = deps.record(g.user_id, g.zadavu_id, g.tasks, g.outcomes);
    if (!saved) {
      last = saved.error();
      continue;
    }
    settle(g);
  }
  if (Status s = repository::SettleZadavuFailureWriteBacks(*deps.repo, written); !s) {
    last = s.error();
  }
  // The canvases read for the page stay in the writer's cache otherwise;
  // the next page, if any, comes a pass later.
  if (!groups.empty()) repository::ReleaseCachedPages(*deps.repo);
  if (last) return Fail(*last);
  return Ok();
}

}  // namespace zolvex::task
