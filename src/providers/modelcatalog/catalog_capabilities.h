// The strict reading of capability and pricing documents that arrive with
// provider model lists and the managed service's catalogue. Nothing written
// on the provider's side is trusted: each document is checked and brought
// into one canonical shape, or refused whole (nullopt), so the model simply
// has no such capability or price. There are no messages; callers log.
//
// Pure functions, safe from any thread; every result is a new tree.
#pragma once

#include <boost/json/object.hpp>
#include <optional>
#include <string_view>

namespace zolvex::modelcatalog {

// In the JSON form of the video section.
std::optional<boost::json::object> NormalizeCatalogVideoCapability(std::string_view raw);
// The same, for a capability that comes with a version: the version must
// not be blank and the references must state all three maximum counts.
std::optional<boost::json::object> NormalizeVersionedVideoCapability(std::string_view raw,
                                                                     std::string_view version);
// The document itself with three adjustments, in the JSON form of the image
// section.
std::optional<boost::json::object> NormalizeCatalogImageCapability(std::string_view raw);
// The priced part and the display lines; the lines alone when the priced
// part fails.
std::optional<boost::json::object> NormalizeCatalogVideoPricing(std::string_view raw);

// True when no number anywhere in the tree is NaN or infinite.
bool CatalogNumbersFinite(const boost::json::value& value);

}  // namespace zolvex::modelcatalog
