/*
 * Deep-copies and destroys the held object here because the header sees only a forward declaration
 * of boost::json::object, which unique_ptr cannot copy or delete through.
 */
#include "providers/generation/json_map.h"

#include <boost/json/object.hpp>

namespace zolvex::generation {

JsonMap::JsonMap() = default;
JsonMap::JsonMap(boost::json::object object)
    : object_(std::make_unique<boost::json::object>(std::move(object))) {}
JsonMap::JsonMap(const JsonMap& other)
    : object_(other.object_ ? std::make_unique<boost::json::object>(*other.object_) : nullptr) {}
JsonMap::JsonMap(JsonMap&& other) noexcept = default;
JsonMap& JsonMap::operator=(const JsonMap& other) {
  if (this != &other) {
    object_ = other.object_ ? std::make_unique<boost::json::object>(*other.object_) : nullptr;
  }
  return *this;
}
JsonMap& JsonMap::operator=(JsonMap&& other) noexcept = default;
JsonMap::~JsonMap() = default;

boost::json::object& JsonMap::Mutable() {
  // Creation happens on first use, so a holder that was reset or moved from can be filled again.
  if (!object_) object_ = std::make_unique<boost::json::object>();
  return *object_;
}

void JsonMap::Reset() { object_.reset(); }

}  // namespace zolvex::generation
