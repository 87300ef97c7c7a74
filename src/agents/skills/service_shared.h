// What every copy of one skills library service shares: the worker's loop
// starter, the per-skill locks of version additions, the GitHub client, the
// verified page cache of agent reads, and (per script lookup) the registry
// of running skill scripts. Private to the package.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "agents/skills/agent.h"
#include "agents/skills/github.h"
#include "agents/skills/service.h"

namespace zolvex::skills {

// Checked text pages by their key; emptied whole when a limit would break.
struct VerifiedPageCache {
  static constexpr size_t kMaxEntries = 128;
  static constexpr size_t kMaxTotalBytes = 4194304;
  static constexpr size_t kMaxPageBytes = 51200;

  struct Page {
    std::string content;
    std::optional<SkillTextPagination> pagination;
  };
  std::shared_mutex mu;
  std::unordered_map<std::string, Page> entries;  // guarded by mu
  size_t total_bytes = 0;                         // guarded by mu

  VerifiedPageCache() { entries.reserve(64); }
  std::optional<Page> Lookup(const std::string& key);
  void Store(const std::string& key, const Page& page);
};

// The skill scripts now running, each with the ids it can be cancelled by.
struct ScriptRuntimeState {
  struct Run {
    std::string zadavu_id, session_id, turn_id;
    std::function<void()> cancel;
  };
  std::mutex mu;
  uint64_t next_id = 0;          // guarded by mu
  std::map<uint64_t, Run> runs;  // guarded by mu
  ScriptLookPath look_path;      // the system search when empty
  std::optional<bool> sandbox;   // unset: bubblewrap when it works here
};

struct Service::Shared {
  VerifiedPageCache pages;
  RunWorkerLoopFunc run_worker_loop;
  std::mutex mu;
  std::unordered_map<std::string, std::weak_ptr<std::mutex>> skill_locks;
  std::shared_ptr<const GitHubSource> github;  // guarded by mu
  MarketSettings market;                       // guarded by mu

  std::shared_ptr<const GitHubSource> GitHub() {
    std::lock_guard guard(mu);
    if (!github) github = std::make_shared<GitHubSource>();
    return github;
  }

  // The lock of one skill, alive while anyone holds it.
  std::shared_ptr<std::mutex> LockOf(const std::string& skill_id) {
    std::lock_guard guard(mu);
    auto& slot = skill_locks[skill_id];
    std::shared_ptr<std::mutex> lock = slot.lock();
    if (!lock) {
      lock = std::make_shared<std::mutex>();
      slot = lock;
    }
    for (auto it = skill_locks.begin(); it != skill_locks.end();) {
      it = it->second.expired() ? skill_locks.erase(it) : std::next(it);
    }
    return lock;
  }
};

}  // namespace zolvex::skills
