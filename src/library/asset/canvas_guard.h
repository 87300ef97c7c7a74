// The media references of a canvas document, and the guard that refuses an
// asset write which would break a canvas still showing that asset's media.
//
// A canvas node that shows an image, a video or an audio clip records the
// resource it shows and the asset it came from; so does a timeline clip.
// The guard reads every canvas of the user on the repository it is given,
// so inside a write's transaction it sees the canvases of that transaction.
#pragma once

#include <boost/json/fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"
#include "store/model/resource_records.h"

namespace zolvex::repository {
class Repository;
}

namespace zolvex::asset {

struct ZadavuMediaReference {
  std::string asset_id;     // trimmed; may be empty
  std::string resource_id;  // never empty
};

// Nodes first, then timeline clips, each in document order. The error is
// the document's parse error (or a member of the wrong type).
Result<std::vector<ZadavuMediaReference>> ZadavuMediaReferences(std::string_view document);
// The same of a document already parsed.
Result<std::vector<ZadavuMediaReference>> ZadavuMediaReferences(const boost::json::object& doc);

enum class GuardMode { kSingle, kReplacement };

// Single mode: `row` is the one asset about to be written.
Status GuardZadavuReferences(const repository::Repository* repo, std::string_view user_id,
                             const model::Asset& row);
// Replacement mode: `rows` will replace the user's whole asset set.
Status GuardReplacementZadavuReferences(const repository::Repository* repo,
                                        std::string_view user_id,
                                        const std::vector<model::Asset>& rows);
Status GuardCanvasReferencesInMode(const repository::Repository* repo, std::string_view user_id,
                                   const std::vector<model::Asset>& rows, GuardMode mode);

}  // namespace zolvex::asset
