// ResourceDirectReference: one place that refers to a stored resource, as
// the deletion guards report it. `kind` is a fixed label of the kind of
// place, `id` the referring thing, `title` its title or a fixed label (may
// be empty), `resource_id` the referenced resource.
//
// A plain value type.
#pragma once

#include <string>

namespace zolvex::repository {

struct ResourceDirectReference {
  std::string kind;
  std::string id;
  std::string title;
  std::string resource_id;
  friend bool operator==(const ResourceDirectReference&, const ResourceDirectReference&) = default;
};

}  // namespace zolvex::repository
