/*
 * Merges reports of changed fields into a list keyed by node id, and turns an entry into JSON. Add
 * takes the list by value and returns it, so callers move their list in and assign the result
 * back.
 */
#include "base/writechange/node.h"

#include <algorithm>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

namespace zolvex::writechange {
namespace {

bool Holds(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

std::vector<Node> Add(std::vector<Node> list, std::string_view node_id, std::string_view title,
                      const std::vector<std::string>& fields) {
  if (node_id.empty()) return list;
  // Filtering comes before the lookup, so a report with only empty names neither creates an entry
  // nor fills in a missing title.
  std::vector<std::string> cleaned;
  for (const std::string& f : fields) {
    if (!f.empty() && !Holds(cleaned, f)) cleaned.push_back(f);
  }
  if (cleaned.empty()) return list;
  auto it =
      std::find_if(list.begin(), list.end(), [&](const Node& n) { return n.node_id == node_id; });
  if (it == list.end()) {
    list.push_back(Node{std::string(node_id), std::string(title), std::move(cleaned)});
    return list;
  }
  if (it->title.empty()) it->title = std::string(title);
  // Existing names keep their place and new ones go to the end: {prompt, model} plus {model, size}
  // gives {prompt, model, size}.
  for (std::string& f : cleaned) {
    if (!Holds(it->fields, f)) it->fields.push_back(std::move(f));
  }
  return list;
}

// Boost.JSON finds this by argument-dependent lookup, so value_from also works on a vector of
// nodes. Keys are written in the order they are inserted here.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const Node& node) {
  boost::json::object& o = jv.emplace_object();
  o["nodeId"] = node.node_id;
  if (!node.title.empty()) o["title"] = node.title;
  boost::json::array& fields = o["fields"].emplace_array();
  for (const std::string& f : node.fields) fields.emplace_back(f);
}

}  // namespace zolvex::writechange
