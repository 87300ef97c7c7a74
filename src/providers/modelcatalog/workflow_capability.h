// The video capability a plug-in protocol's workflow declares: ratios,
// resolutions, durations, reference counts and the operations that follow
// from them, read from the workflow's parameter declarations and default
// values and written over a section that already holds the protocol's and
// model's defaults. Declarations that cannot be used are passed over; the
// counts a manifest declares are held to 0..100 and durations to 1..3600
// seconds, since nothing validated them on the way here.
//
// Pure apart from the section it is given, which the caller owns.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/modelcatalog/video_capability_config.h"
#include "providers/protocol/manifest.h"

namespace zolvex::modelcatalog {

// Changes the section to what the workflow's parameters declare; a null
// section is left alone.
void ApplyProtocolWorkflowVideoCapability(VideoCapabilityConfig* video,
                                          const protocol::ManifestWorkflow& workflow);

// Values trimmed, blanks and repeats (ignoring case) dropped, in first-seen
// order.
std::vector<std::string> NormalizeWorkflowStrings(const std::vector<std::string>& values);
// The first entry equal to the trimmed value ignoring case.
std::optional<std::string> MatchWorkflowString(const std::vector<std::string>& list,
                                               std::string_view value);
// The first non-empty text form of a default under the keys, trimmed.
std::optional<std::string> WorkflowDefaultString(const boost::json::object& defaults,
                                                 const std::vector<std::string>& keys);
// The first default under the keys that reads as a whole number.
std::optional<int64_t> WorkflowDefaultInt(const boost::json::object& defaults,
                                          const std::vector<std::string>& keys);

}  // namespace zolvex::modelcatalog
