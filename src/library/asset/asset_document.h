// The asset document: one JSON object per entry of a user's asset library,
// stored whole in the asset row, with a few header members copied into
// columns. Media never travel inside it; it names stored resources by
// locator. This file reads and checks the documents clients write, guards
// synced JSON (asset and canvas documents) against oversize and inline
// media, and builds the form clients receive for a stored row.
//
// Pure functions apart from the clock and new ids; safe from any thread.
// Every parse uses the kernel's JSON parser with its deep nesting limit, and
// every walk is iterative.
#pragma once

#include <boost/json/fwd.hpp>
#include <string>
#include <string_view>

#include "base/kernel/clock.h"
#include "base/kernel/error.h"
#include "store/model/resource_records.h"

namespace zolvex::asset {

// The label and limit the asset library passes to the payload guard.
inline constexpr std::string_view kAssetPayloadLabel = "素材";
inline constexpr int kAssetPayloadLimitMB = 4;

// Checks and builds the row of a document a client writes for `user_id`.
Result<model::Asset> AssetFromJSON(std::string_view user_id, std::string_view document,
                                   const Clock& clock);
// The structural checks of a document alone (kind, title, cover, tags,
// data by kind).
Status ValidateDocument(std::string_view document);
// Size limit (limit_mb <= 0: none) and inline-media refusal for any synced
// JSON text; `label` is the noun the messages begin with.
Status ValidateSyncedPayloadWithLimit(std::string_view payload, std::string_view label,
                                      int limit_mb);
// Whether a string anywhere in the value (member names aside) begins, after
// trimming and ignoring case, with "data:image/", "data:video/" or
// "data:audio/".
bool ContainsInlineMediaDataURL(const boost::json::value& value);
// The document clients receive for a stored row; "" when the row's payload
// is blank, the trimmed payload unchanged when it is not a JSON object.
std::string ClientAssetPayload(const model::Asset& row, const Clock& clock);

// An RFC 3339 time (fraction optional, "Z" or an offset), else `fallback`.
TimePoint ParseClientTime(std::string_view text, TimePoint fallback);
// UTC RFC 3339 with the fraction to nanoseconds, trailing zeros dropped; a
// zero time is replaced by the clock's now.
std::string FormatClientAssetTime(TimePoint t, const Clock& clock);

}  // namespace zolvex::asset
