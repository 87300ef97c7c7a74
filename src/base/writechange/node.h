// The nodes a canvas write touched besides the one the caller asked about,
// each with the names of the fields that changed, so the front end or an
// agent can refresh them. Canvas edit results carry the list under the JSON
// key "alsoChanged", left out when empty.
//
// Add keeps the list's invariants: one entry per node id, no empty id, no
// entry without fields, no empty or repeated field name.
//
// Plain values and a free function; a list is owned by one writer at a time.
#pragma once

#include <boost/json/fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace zolvex::writechange {

struct Node {
  std::string node_id;              // "nodeId"
  std::string title;                // "title", left out when empty
  std::vector<std::string> fields;  // "fields", in the order first reported

  friend bool operator==(const Node&, const Node&) = default;
};

// Records that node_id changed the given fields. An empty id, or a field list
// with no non-empty name, leaves the list as it was; names are compared
// exactly. An existing entry keeps its title unless it had none.
std::vector<Node> Add(std::vector<Node> list, std::string_view node_id, std::string_view title,
                      const std::vector<std::string>& fields);

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const Node& node);

}  // namespace zolvex::writechange
