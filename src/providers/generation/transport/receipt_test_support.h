// Test support: a receipt port that keeps every TransportObservation the
// provider transport reports, so a test can tell that a call went through
// the transport and read what it recorded.
#pragma once

#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "providers/generation/runtime.h"

namespace zolvex::generation {

class KeepingReceipts final : public ReceiptPort {
 public:
  void Observe(const TransportObservation& observation) const override {
    std::lock_guard lock(mu_);
    seen_.push_back(observation);
  }
  void NotifyPoll(const Context&, std::string_view, const std::optional<Error>&) const override {}
  void SyncProgress(std::string_view, std::string_view) const override {}
  // Observations hold the request's context, which holds this port: drop
  // them so the cycle ends with the test.
  void Clear() const {
    std::lock_guard lock(mu_);
    seen_.clear();
  }
  std::vector<TransportObservation> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<TransportObservation> seen_;
};

}  // namespace zolvex::generation
