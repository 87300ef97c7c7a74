// The calls of the managed media service that the configuration and
// cancellation code needs from its client: a JSON call outside the media
// protocol (LegacyJSON) and the read of one managed media task (Query).
//
// The client itself belongs to the managed media runners; until it is
// bound, UnavailableManagedMediaCalls answers both calls with
// kErrManagedMediaClientUnavailable and callers fall back as their rules
// say. Implementations must be safe from any thread.
#pragma once

#include <boost/json/fwd.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "generation/types.h"
#include "kernel/context.h"
#include "kernel/error.h"

namespace zolvex::generation {

inline const Error kErrManagedMediaClientUnavailable = Error::New("托管媒体服务客户端暂不可用");

// One managed media task as the service reports it.
struct ManagedMediaTask {
  std::string task_ref;
  std::string media_type;  // "video" or "upscale"
  std::string status;      // the service's word: "completed", "failed", "cancelled", ...
  std::string task_id;     // the upstream job id, when the service knows it
};

class ManagedMediaCalls {
 public:
  virtual ~ManagedMediaCalls() = default;
  // `body` may be null (no body). The reply is decoded into `result`.
  virtual Status LegacyJSON(const Context& ctx, std::string_view method, std::string_view path,
                            const boost::json::value* body, boost::json::value& result) const = 0;
  virtual zolvex::Result<ManagedMediaTask> Query(const Context& ctx, std::string_view task_ref,
                                                 std::string_view media_type) const = 0;
};

// Builds the client of a managed configuration (its base address and key).
using ManagedMediaCallsFactory =
    std::function<std::shared_ptr<const ManagedMediaCalls>(const Config& config)>;

// Both calls fail with kErrManagedMediaClientUnavailable; nothing is sent.
std::shared_ptr<const ManagedMediaCalls> UnavailableManagedMediaCalls();

}  // namespace zolvex::generation
