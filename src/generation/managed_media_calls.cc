#include "generation/managed_media_calls.h"

namespace zolvex::generation {
namespace {

class UnavailableMediaCalls final : public ManagedMediaCalls {
 public:
  Status LegacyJSON(const Context&, std::string_view, std::string_view, const boost::json::value*,
                    boost::json::value&) const override {
    return Fail(kErrManagedMediaClientUnavailable);
  }
  zolvex::Result<ManagedMediaTask> Query(const Context&, std::string_view,
                                         std::string_view) const override {
    return Fail(kErrManagedMediaClientUnavailable);
  }
};

}  // namespace

std::shared_ptr<const ManagedMediaCalls> UnavailableManagedMediaCalls() {
  // The pointer is allocated once and never freed, so it stays usable even while other static
  // objects are being destroyed at exit.
  static const auto* calls =
      new std::shared_ptr<const ManagedMediaCalls>(std::make_shared<UnavailableMediaCalls>());
  return *calls;
}

}  // namespace zolvex::generation
