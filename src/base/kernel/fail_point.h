// Named places where a crash test may stop the program dead. A test build
// (ZOLVEX_FAIL_POINTS compiled in) reads ZOLVEX_FAIL_POINT once: a comma
// separated list of names, each optionally "name@N" to stop at its N-th
// pass (the first by default). When the program passes an armed point the
// requested number of times it sends itself SIGKILL, so nothing after that
// line runs: no destructor, no flush, no commit, just as a power cut or the
// OOM killer would leave it. Builds without fail points compile every call
// to nothing that reads the environment.
//
// Safe from any thread; the counters are shared by all of them.
#pragma once

#include <string_view>

namespace zolvex {

// Whether this build honours ZOLVEX_FAIL_POINT.
bool FailPointsCompiledIn();

// Stops the process if `name` is armed and this is its chosen pass.
void FailPoint(std::string_view name);

}  // namespace zolvex
