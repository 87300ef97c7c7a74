// `zadavu.node.bind_asset`: places one stored file of a library asset into
// an image, video or audio node of a canvas as the node's finished result.
// The asset, its file and the node must agree on the media kind, and a node
// that belongs to a generation task is never overwritten. Runs inside the
// registry's transaction; everything is checked before the one commit.
#pragma once

#include <boost/json/value.hpp>
#include <string_view>

#include "agents/ops/registry.h"

namespace zolvex::ops {

Result<boost::json::value> OpZadavuNodeBindAsset(OpContext& ctx, std::string_view params);

}  // namespace zolvex::ops
