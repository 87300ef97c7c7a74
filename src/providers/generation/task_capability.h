// The capability check of a media task's stored payload, run before the
// task is stored and again whenever the route selector moves it to another
// route or prepares a retry. Besides checking, it writes into the payload's
// "config" the values the check or the managed service fixes (the managed
// media protocol version, a managed video model's resolved capability, a
// model's only resolution), so that what is stored is what will run.
//
// Safe from any thread for distinct payloads; the callbacks decide what
// else is touched.
#pragma once

#include <boost/json/fwd.hpp>
#include <boost/json/value.hpp>
#include <functional>
#include <optional>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "providers/generation/types.h"
#include "providers/modelcatalog/admission/task_admission.h"

namespace zolvex::generation {

inline constexpr char kManagedMediaProtocolVersion[] = "managed-media-v1";

// Fills the input's video capability configuration in place.
using VideoCapabilityResolver = std::function<Status(const Context&, Input&)>;

// The capability document the user's configuration keeps for the model a
// task's "config" sends to, if any (modelcatalog::LocalModelCapabilityConfig
// over the configuration as it is now).
using StoredCapabilityLookup =
    std::function<Result<std::optional<boost::json::value>>(const boost::json::object& config)>;

// Only "image", "video" and "audio" tasks are checked; others pass
// untouched. An unreadable payload is an AppError 400 "invalid_argument";
// the errors of the resolver and of the capability check come back as they
// are, and the payload may then already carry what the managed steps
// wrote. A missing resolver skips the managed video resolution. An image
// task on a channel of the user's configuration is checked against the
// document the configuration keeps for its model (`stored`), whatever
// document the request carries; the payload keeps its own.
Status ValidateTaskCapability(boost::json::object& payload,
                              const VideoCapabilityResolver& resolve_video,
                              const modelcatalog::ChannelModelLookup& channel_model,
                              const StoredCapabilityLookup& stored = nullptr);

}  // namespace zolvex::generation
