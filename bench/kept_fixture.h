// A benchmark's fixture lives for the whole run and is never destroyed: the
// threads of its loopback servers may still be running while the program's
// statics go away. What it wrote to the temporary folder must still go, so
// its folder is removed when the program exits.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

namespace zolvex::bench {

inline void RemoveAtExit(const std::filesystem::path& dir) {
  static std::mutex mu;
  static std::vector<std::filesystem::path>* dirs = nullptr;
  std::lock_guard lock(mu);
  if (dirs == nullptr) {
    dirs = new std::vector<std::filesystem::path>();
    std::atexit([] {
      for (const auto& d : *dirs) {
        std::error_code ec;
        std::filesystem::remove_all(d, ec);
      }
    });
  }
  dirs->push_back(dir);
}

// Hands `fixture` back once its folder member `dir` is marked for removal at
// exit.
template <class T, class Dir>
T* KeepUntilExit(T* fixture, Dir T::*dir) {
  RemoveAtExit((fixture->*dir).path());
  return fixture;
}

}  // namespace zolvex::bench
