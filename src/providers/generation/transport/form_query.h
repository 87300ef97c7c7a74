// Query strings of provider requests; the protocol engine holds them, so
// the command-line program builds the same addresses without this road.
#pragma once

#include "providers/protocol/form_query.h"

namespace zolvex::generation {

using protocol::FormEncode;
using protocol::ParseQuery;
using protocol::QueryPairs;
using protocol::QueryUnescape;

}  // namespace zolvex::generation
