// Typed reading of decoded JSON for the documents of this package. Keys are
// matched without regard to letter case, null leaves a field as it is, and
// a value of another type or an integer that does not fit is an error that
// names the path of the field.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"

namespace zolvex::modelcatalog::decode {

// Calls fn with each member's lower-cased key and value. A null value is
// skipped; a non-object fails.
Status Members(const boost::json::value& v, std::string_view path,
               const std::function<Status(std::string_view key, const boost::json::value&)>& fn);

Status Int(const boost::json::value& v, std::string_view path, int64_t& out);
Status Bool(const boost::json::value& v, std::string_view path, bool& out);
Status OptionalBool(const boost::json::value& v, std::string_view path, std::optional<bool>& out);
Status Double(const boost::json::value& v, std::string_view path, std::optional<double>& out);
Status String(const boost::json::value& v, std::string_view path, std::string& out);
Status Strings(const boost::json::value& v, std::string_view path, std::vector<std::string>& out);
Status Ints(const boost::json::value& v, std::string_view path, std::vector<int64_t>& out);

std::string Path(std::string_view parent, std::string_view key);

}  // namespace zolvex::modelcatalog::decode
