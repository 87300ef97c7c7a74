// The capability documents of a provider configuration about to be saved,
// put through the same draft pipeline the settings page's capability route
// runs (its decoding, its checks of what was typed, the merge onto the
// model's defaults and the family rules), one model profile at a time.
//
// A document the route would refuse is refused here at its field, so a
// configuration written by hand or by another caller cannot hold a model
// the catalogues then leave out without a word. A document that passes but
// that the readers of the configuration cannot use as written (a partial
// one, such as {"version":1,"image":{"maxOutputs":2}}) is replaced by the
// complete document the route answers for it, as the page stores it; one
// they can use is kept byte for byte.
//
// Left alone: the managed service's channel (its models are the service's
// catalogue, which a write keeps as stored) and profiles whose capabilities
// carry a version of a managed model list (read by their own rules).
//
// Pure; safe from any thread, provided the workflow lookup is.
#pragma once

#include <boost/json/object.hpp>
#include <functional>
#include <string_view>

#include "base/kernel/error.h"
#include "providers/modelcatalog/catalogues/capability_draft.h"

namespace zolvex::modelcatalog {

// Checks and completes, in place, every "capabilityConfig" of the
// configuration's "channels[].modelProfiles[]" (of a bare configuration,
// or of the "config" of a versioned document). The first refusal ends the
// check and leaves the configuration as it came: a 400 "invalid_argument"
// whose message names the channel and model before the check's own words,
// and whose details name the field ("field": a path such as
// "channels.0.modelProfiles.1.capabilityConfig.image.maxOutputs").
Status CheckConfiguredCapabilities(boost::json::object& config, const WorkflowLookup& workflow);

// Whether text tasks can run on an interface type (trimmed, not empty).
using TextInterfaceCheck = std::function<bool(std::string_view interface_type)>;

// Refuses a text model whose interface no text task could run on: the
// profile's "protocol", or, without one, its channel's "interfaceType".
// Such a model was otherwise stored, and then every text task on it failed
// as not installed. The refusal is a 400 "invalid_argument" naming the
// channel, the model and the interface, at the field that named it
// ("channels.<i>.modelProfiles.<j>.protocol" or "channels.<i>.interfaceType").
// The managed service's channel and the system channels are left to their
// own rules; a null check passes everything.
Status CheckConfiguredTextInterfaces(const boost::json::object& config,
                                     const TextInterfaceCheck& installed);

}  // namespace zolvex::modelcatalog
