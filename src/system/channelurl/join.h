// Joining of a provider channel's base address with a request path.
//
// Users type a channel's base address in many shapes: a bare origin, an
// origin with an API version (/v1, /api/v3), or a whole endpoint pasted in.
// Protocol adapters know request paths ("/chat/completions", "/v1beta/models")
// and a default version prefix. Join puts the two together without doubling
// or dropping the version and without repeating path segments that the base
// already ends with. A base that ends in a single "#" is raw: the user gives
// the exact path prefix and the request path's own version is dropped.
//
// All functions work on text only (the base is never parsed as a URL), are
// pure and are safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace zolvex::channelurl {

// True when the trimmed base ends with "#" and holds no other "#".
bool IsRawBase(std::string_view base);
// The trimmed base without the raw marker; when it then holds neither "?"
// nor "#", also without trailing "/".
std::string CleanBase(std::string_view base);
// Empty when the cleaned base is empty; otherwise the cleaned base with "#"
// put back for a raw base.
std::string NormalizeBase(std::string_view base);
// The first known version prefix that the lower-cased cleaned base ends
// with, or empty.
std::string BasePrefix(std::string_view base);
// The full address for `path` under `base_url`, with `default_prefix` (such
// as "/v1") put in where neither side names a version.
std::string Join(std::string_view base_url, std::string_view path, std::string_view default_prefix);

}  // namespace zolvex::channelurl
