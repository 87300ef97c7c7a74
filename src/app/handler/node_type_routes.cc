#include "app/handler/node_type_routes.h"

#include <boost/json.hpp>

#include "providers/capability/registry.h"
#include "system/http/envelope.h"

namespace zolvex::handler {
namespace {

namespace bj = boost::json;

bj::array Texts(const std::vector<std::string>& texts) {
  bj::array out;
  for (const auto& t : texts) out.emplace_back(t);
  return out;
}

}  // namespace

bj::array NodeTypesJson(const std::vector<capability::Descriptor>& descriptors) {
  bj::array out;
  out.reserve(descriptors.size());
  for (const auto& d : descriptors) {
    const capability::ConnectionPolicy& c = d.connection;
    out.push_back(bj::object{
        {"type", d.type},
        {"label", d.label},
        {"inputKind", d.input_kind},
        {"canSource", c.can_source},
        {"canTarget", c.can_target},
        {"acceptedInputKinds", Texts(c.accepted_input_kinds)},
        {"rejectedInputKinds", Texts(c.rejected_input_kinds)},
        {"maxInputCount", c.max_input_count},
    });
  }
  return out;
}

void RegisterNodeTypeRoutes(http::Group& api) {
  api.Get("/zadavu-node-types", [](http::Request& r, http::ResponseWriter& w) {
    http::Ok(r, w, bj::object{{"nodeTypes", NodeTypesJson(capability::BuiltinRegistry().List())}});
  });
}

}  // namespace zolvex::handler
