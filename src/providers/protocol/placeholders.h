// Resource placeholders in model requests. A chat or agent request that the
// assistant or assisted creation prepares names the user's stored images by
// "resource:<id>" texts instead of carrying their data. Checking mode
// proves that a request only names permitted images and holds no inline
// image data (a plan's requests are stored that way); resolving mode
// returns a copy in which every placeholder is the permitted image's data
// URL or address, and URL-source and file-reference image parts become
// their inline-data forms (a request about to be sent).
//
// Every refusal is a kernel AppError, 400 "invalid_argument", with a
// Chinese message. The caller's value is never changed, nothing partial is
// returned, and the walk does not recurse. Pure; safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "base/kernel/error.h"
#include "base/kernel/json.h"

namespace zolvex::protocol {

// One permitted image.
struct MediaRef {
  std::string storage_key;  // "resource:" followed by the resource id
  std::string data_url;     // the image as a data URL, once it has been read
  std::string url;          // an address the image can be fetched from
};

// The value checked (resolve false) or resolved (resolve true) against the
// permitted images. Numbers of the result are doubles, as in any JSON read
// back from outside.
zolvex::Result<json::value> ResolveProtocolPlaceholders(const std::vector<MediaRef>& permitted,
                                                        const json::value& value, bool resolve);

struct DataURLParts {
  std::string media_type;
  std::string payload;  // as written, not decoded
  bool is_image = false;
};
// The parts of "data:image/<x>;base64,<payload>"; empty parts and false for
// any other text.
DataURLParts SplitDataURL(std::string_view text);

}  // namespace zolvex::protocol
