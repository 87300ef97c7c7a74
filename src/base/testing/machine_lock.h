// MachineLock is held by one process of the machine at a time, across
// test runs: a test that must have a fixed resource to itself (another
// application's own port, say) takes it where CTest's resource locks reach
// only the entries of one run. The lock is a name in the kernel's abstract
// socket namespace, so it goes with its holder however that ends, a kill
// included, and nothing is left behind to clean up.
#pragma once

#include <string_view>

namespace zolvex::testing {

class MachineLock {
 public:
  // Waits until no other process holds `name`, then holds it.
  explicit MachineLock(std::string_view name);
  ~MachineLock();
  MachineLock(const MachineLock&) = delete;
  MachineLock& operator=(const MachineLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace zolvex::testing
