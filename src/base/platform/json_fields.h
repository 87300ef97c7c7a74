// Readers of text members in decoded JSON objects, for provider code that
// takes loosely typed documents: OptionalJSONString reads one key,
// FirstJSONString the first key of a list that holds a non-blank text.
//
// Pure functions; safe from any thread.
#pragma once

#include <boost/json/fwd.hpp>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/kernel/error.h"

namespace zolvex::platform {

// An absent object, an absent key or null gives ""; a string is returned as
// stored (not trimmed); any other value fails with
// "field <key>: expected string, got <number|boolean|object|array>".
Result<std::string> OptionalJSONString(const boost::json::object* object, std::string_view key);

// The first key whose text is non-blank, trimmed. A key holding another type
// does not stop the search; when no key gives a text, the first such key's
// error is returned, else "".
Result<std::string> FirstJSONString(const boost::json::object* object,
                                    std::initializer_list<std::string_view> keys);

}  // namespace zolvex::platform
