// The managed service's channel ("zolvex") inside the provider
// configuration: its secrets are hidden whenever the configuration is shown
// and its synced parts and stored secrets are kept whenever the page writes
// the configuration back. Until the managed account is part of the program
// the routes call these with has_credential false.
//
// Pure functions over JSON values; safe from any thread.
#pragma once

#include <boost/json/value.hpp>

namespace zolvex::handler {

inline constexpr char kManagedChannelID[] = "zolvex";
inline constexpr char kRedactionMarker[] = "__ZOLVEX_REDACTED__";

// A copy of `config` with the managed channel's keys emptied (null stays
// null).
boost::json::value RedactConfig(const boost::json::value& config, bool has_credential);
// Rebuilds the managed channel of `incoming` from `stored` in place.
void PreserveManagedChannel(boost::json::value& incoming, const boost::json::value& stored,
                            bool has_credential);

}  // namespace zolvex::handler
