// Typed reads of JSON members for the package's records, in the manner of a
// strict decoder: an absent or null member leaves the field as it is, a
// member of another type fails. Internal to the package.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/kernel/error.h"
#include "tasks/managed/state.h"

namespace zolvex::managed::fields {

Status Text(const boost::json::object& o, std::string_view key, std::string* out);
Status Int(const boost::json::object& o, std::string_view key, int64_t* out);
// An optional integer: absent or null stays nullopt.
Status OptionalInt(const boost::json::object& o, std::string_view key, std::optional<int64_t>* out);
Status Bool(const boost::json::object& o, std::string_view key, bool* out);
// A WireID member.
Status WireID(const boost::json::object& o, std::string_view key, std::string* out);
Result<std::string> WireIDOf(const boost::json::value& v);
// An Account member; absent or null stays nullopt.
Status AccountMember(const boost::json::object& o, std::string_view key,
                     std::optional<Account>* out);

}  // namespace zolvex::managed::fields
