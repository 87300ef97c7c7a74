// The video section of the capability document. Until its own rules are
// built the section is carried as the JSON object it was read from, so a
// document that holds one keeps it through a decode and an encode.
#pragma once

#include <boost/json/object.hpp>

#include "kernel/error.h"

namespace zolvex::modelcatalog {

struct VideoCapabilityConfig {
  boost::json::object raw;  // the section as decoded
};

// Reads a non-null "video" member of the document.
Status DecodeVideoCapabilityConfig(const boost::json::value& value, VideoCapabilityConfig& out);
boost::json::value VideoCapabilityConfigToJson(const VideoCapabilityConfig& video);

}  // namespace zolvex::modelcatalog
