/*
 * Answers GET /zadavu-node-types with one JSON object per node type, built anew from the
 * registry's list each time. The object joins the descriptor's plain fields and connection policy
 * with two derived parts: the sorted draft fields, and the refusal texts found by testing each
 * listed type as a source. That second part makes the work grow with the square of the number of
 * types.
 */
#include "app/handler/node_type_routes.h"

#include <algorithm>
#include <boost/json.hpp>
#include <string_view>

#include "providers/capability/registry.h"
#include "system/http/envelope.h"

namespace zolvex::handler {
namespace {

namespace bj = boost::json;

// An empty list becomes [] and not null, so a reader can loop over it without a check.
bj::array Texts(const std::vector<std::string>& texts) {
  bj::array out;
  for (const auto& t : texts) out.emplace_back(t);
  return out;
}

// The fields a node's draft keeps under "metadata", in the registry's
// order: what a generation form offers and where it writes each value.
bj::array DraftFields(const capability::Descriptor& d) {
  // Pointers and views into the descriptor, valid only while it lives; the values are copied into
  // the JSON before returning.
  std::vector<const capability::PatchField*> fields;
  std::vector<std::string_view> keys;
  for (const auto& [key, f] : d.patch_fields) {
    if (!f.path.starts_with("metadata.")) continue;
    fields.push_back(&f);
    keys.push_back(key);
  }
  std::vector<size_t> order(fields.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorting indices keeps the two parallel vectors paired. Equal orders stay in map order: orders
  // 2, 1, 1 give the indices 1, 2, 0.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return fields[a]->order < fields[b]->order; });
  bj::array out;
  for (size_t i : order) {
    const capability::PatchField& f = *fields[i];
    out.push_back(bj::object{{"key", keys[i]},
                             {"path", f.path},
                             {"kind", f.kind},
                             {"label", f.label},
                             {"maxRunes", f.max_runes}});
  }
  return out;
}

// For each type of the list whose output this target refuses, the
// registry's own refusal text, so the page says it in the system's words.
bj::object RefusedSources(const std::vector<capability::Descriptor>& descriptors,
                          const capability::Descriptor& target) {
  bj::object out;
  for (const auto& source : descriptors) {
    // The direction counts: the listed type is the source. An accepted source gets no entry, so an
    // empty object means that nothing in the list is refused.
    Status s = capability::ValidateReferenceConnectionBetween(source, target);
    if (!s) out[source.type] = s.error().Message();
  }
  return out;
}

}  // namespace

// Refusals are worked out within the given list only, so a shorter list also shortens each
// "refusedSources".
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
        {"defaultWidth", d.default_width},
        {"defaultHeight", d.default_height},
        {"newNodeMetadata", d.Metadata("")},
        {"draftFields", DraftFields(d)},
        {"refusedSources", RefusedSources(descriptors, d)},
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
