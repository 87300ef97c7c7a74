// The JSON forms of the bundle routes: the body of a preview or export
// request read into an `ExportRequest`, and a `Preview` written as the
// preview route's data. Keys are those the page and the desktop shell send;
// a member of the wrong type is refused by name, an unknown one ignored.
//
// Pure functions; safe from any thread.
#pragma once

#include <boost/json/fwd.hpp>
#include <string>
#include <string_view>

#include "base/kernel/error.h"
#include "diagnostics/diagnostics/bundle/collection.h"

namespace zolvex::diagnostics {

// The request of a JSON object's text; an empty object asks for the
// default window and nothing else.
Result<ExportRequest> DecodeExportRequest(std::string_view json);

// One page event object as the page sends it and bundles keep it.
Status DecodeClientEventObject(const boost::json::object& o, ClientEvent& out);

}  // namespace zolvex::diagnostics
