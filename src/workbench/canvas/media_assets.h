// The asset ids of media references in a canvas document. A media node, an
// image history entry or a timeline clip names its medium by a resource
// locator and, in "assetId", the library asset that holds it; after a
// writer has placed task outputs the ids can be missing, stale or name an
// asset that is gone. Service::ReconcileBoundZadavuDocMediaAssets
// (service.h) repairs them from the user's asset library; the small rules
// it is built from are here.
//
// Pure functions over text; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace zolvex::canvas {

// The first resource id among the payload's "data" "storageKey", "url" and
// "dataUrl", its "metadata" "resourceKey" and its "coverUrl"; empty when
// the payload is no JSON object or names none.
std::string AssetPrimaryResourceID(std::string_view payload_json);
// "audio", "image" or "video", after trimming and lower-casing.
bool IsDocMediaKind(std::string_view kind);

}  // namespace zolvex::canvas
