// Typed reading of decoded JSON members for the tables of this package.
// Each reader leaves the target unchanged for null and fails for a value of
// another type or an integer that does not fit, naming the key.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"

namespace zolvex::providerpreset::fields {

Status Read(const boost::json::value& v, std::string_view key, std::string& out);
Status Read(const boost::json::value& v, std::string_view key, bool& out);
Status Read(const boost::json::value& v, std::string_view key, int64_t& out);
Status Read(const boost::json::value& v, std::string_view key, int& out);
Status Read(const boost::json::value& v, std::string_view key, std::vector<std::string>& out);
Status Read(const boost::json::value& v, std::string_view key, std::vector<int>& out);
Status Read(const boost::json::value& v, std::string_view key,
            std::map<std::string, std::string>& out);
Status Read(const boost::json::value& v, std::string_view key, std::map<std::string, int>& out);

}  // namespace zolvex::providerpreset::fields
