// What every child the process runner starts shares, whether it runs to
// its end (runner.cc) or stays as a long-lived child (child.cc): its own
// session, so its process group can be ended whole; an empty signal mask;
// default handling of the signals this process ignores or catches; and the
// argument and environment arrays posix_spawn takes.
#pragma once

#include <signal.h>
#include <spawn.h>

#include <string>
#include <vector>

namespace zolvex::procrun {

// Sets `attr`, already initialised, for a child of its own session.
inline void SetChildSpawnAttributes(posix_spawnattr_t* attr) {
  posix_spawnattr_setflags(attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t mask;
  sigemptyset(&mask);
  posix_spawnattr_setsigmask(attr, &mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM})
    sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(attr, &defaults);
}

// A null-ended array of pointers into `first` and `rest`, which must
// outlive it unchanged.
inline std::vector<char*> SpawnArray(std::string* first, std::vector<std::string>& rest) {
  std::vector<char*> out;
  out.reserve(rest.size() + 2);
  if (first != nullptr) out.push_back(first->data());
  for (std::string& s : rest) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace zolvex::procrun
