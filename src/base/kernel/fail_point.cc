/*
 * Kills the process at a chosen pass of a named point, or does nothing when fail points are
 * compiled out. The first FailPoint call parses the environment setting into a list; each call
 * then counts its pass on the entries with its name and stops at the matching count.
 */
#include "base/kernel/fail_point.h"

#include <csignal>

#include "base/kernel/environment_names.h"

#ifdef ZOLVEX_FAIL_POINTS
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <deque>
#include <string>
#endif

namespace zolvex {

#ifdef ZOLVEX_FAIL_POINTS
namespace {

struct Armed {
  std::string name;
  long at = 1;
  std::atomic<long> passes = 0;
};

// Parsed once; the list never changes afterwards, so readers need no lock.
// A deque builds the atomics in place and never moves them.
std::deque<Armed>& ArmedPoints() {
  // Initialised once even if threads race here, and never deleted, so calls made during program
  // exit still find the list.
  static std::deque<Armed>* points = [] {
    auto* out = new std::deque<Armed>();
    const char* raw = std::getenv(kEnvZolvexFailPoint);
    std::string_view rest = raw ? raw : "";
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      long at = 1;
      if (const size_t mark = item.find('@'); mark != std::string_view::npos) {
        std::string_view count = item.substr(mark + 1);
        item = item.substr(0, mark);
        long parsed = 0;
        auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), parsed);
        // The whole count must parse and be positive: "a@2" gives 2, while "a@0", "a@zz" and
        // "a@2x" keep 1.
        if (ec == std::errc() && end == count.data() + count.size() && parsed > 0) at = parsed;
      }
      if (item.empty()) continue;
      auto& point = out->emplace_back();
      point.name = std::string(item);
      point.at = at;
    }
    return out;
  }();
  return *points;
}

}  // namespace

bool FailPointsCompiledIn() { return true; }

void FailPoint(std::string_view name) {
  for (Armed& point : ArmedPoints()) {
    if (point.name != name) continue;
    // fetch_add returns the count before this pass, so adding 1 gives this pass's number, and only
    // one thread can get the number equal to `at`.
    if (point.passes.fetch_add(1) + 1 == point.at) {
      ::kill(::getpid(), SIGKILL);
      // SIGKILL cannot be caught; wait here until it lands.
      for (;;) ::pause();
    }
  }
}
#else
bool FailPointsCompiledIn() { return false; }

void FailPoint(std::string_view) {}
#endif

}  // namespace zolvex
