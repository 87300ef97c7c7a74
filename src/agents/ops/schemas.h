// The parameter schemas of the default operation table, as agents and the
// command-line tool server read them. Nothing validates parameters against
// them: each handler decodes its own record strictly and applies its own
// bounds.
//
// Built once on first use; safe from any thread afterwards.
#pragma once

#include <string>
#include <string_view>

namespace zolvex::ops {

// The JSON Schema text of a default operation; "{\"type\":\"object\"}" for
// an id the table does not hold.
const std::string& DefaultSchema(std::string_view op_id);

}  // namespace zolvex::ops
