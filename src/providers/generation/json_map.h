// JsonMap is an optional JSON object held by value: absent (null) or an
// object that is copied whole when the holder is copied. The generation
// records keep their free-form members (request metadata, ready-made agent
// bodies) in it so that their headers need only Boost.JSON's forward
// declarations.
//
// A plain value: one thread at a time.
#pragma once

#include <boost/json/fwd.hpp>
#include <memory>

namespace zolvex::generation {

class JsonMap {
 public:
  JsonMap();
  explicit JsonMap(boost::json::object object);
  JsonMap(const JsonMap& other);
  JsonMap(JsonMap&& other) noexcept;
  JsonMap& operator=(const JsonMap& other);
  JsonMap& operator=(JsonMap&& other) noexcept;
  ~JsonMap();

  bool present() const { return object_ != nullptr; }
  explicit operator bool() const { return present(); }
  // Null when absent.
  const boost::json::object* get() const { return object_.get(); }
  // Makes an empty object first when absent.
  boost::json::object& Mutable();
  void Reset();

 private:
  std::unique_ptr<boost::json::object> object_;
};

}  // namespace zolvex::generation
