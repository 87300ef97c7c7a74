// Handlers of the plain canvas reads and node writes of the default table.
// Each decodes its parameters strictly, checks them, calls one method of the
// bound domain and answers a few named fields; a write answers the reloaded
// canvas revision so a caller can chain the next write.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <string_view>

#include "agents/ops/registry.h"

namespace zolvex::ops {

// A canvas document's revision: integers as they are, floating-point
// numbers truncated, numeric strings parsed; 0 otherwise.
int64_t ZadavuRevision(const boost::json::object& doc);
// The first object of the document's "nodes" whose "id" is a text equal
// to `id` byte for byte; null when there is none.
const boost::json::object* FindCanvasNodeObject(const boost::json::object& doc,
                                                std::string_view id);

// The answer of a canvas write: the canvas read again, shaped by
// `project`, with the reloaded revision in place of any the projection set.
// `stored`, when not empty, is the document as the write stored it (the
// domain's CanvasWriteSummary::document), which is the read's answer.
Result<boost::json::value> ZadavuWriteResult(
    OpContext& ctx, std::string_view zadavu_id,
    const std::function<boost::json::object(const boost::json::object&)>& project,
    std::string stored = {});

Result<boost::json::value> OpZadavuGet(OpContext& ctx, std::string_view params);
Result<boost::json::value> OpZadavuNodesCreate(OpContext& ctx, std::string_view params);
Result<boost::json::value> OpZadavuNodeUpdate(OpContext& ctx, std::string_view params);

// The library reads and the whole-canvas writes (library_ops.cc).
Result<boost::json::value> OpZadavuSearch(OpContext& ctx, std::string_view params);
Result<boost::json::value> OpAssetList(OpContext& ctx, std::string_view params);
Result<boost::json::value> OpAssetGet(OpContext& ctx, std::string_view params);
Result<boost::json::value> OpTaskGet(OpContext& ctx, std::string_view params);
Result<boost::json::value> OpZadavuCreate(OpContext& ctx, std::string_view params);
Result<boost::json::value> OpZadavuEdgeCreate(OpContext& ctx, std::string_view params);
Result<boost::json::value> OpZadavuDocumentCommit(OpContext& ctx, std::string_view params);
Result<boost::json::value> OpZadavuDocumentPatch(OpContext& ctx, std::string_view params);

// The handler of project.<scope>.search for the scope word "media" or
// "zadavu".
Handler ProjectSearchHandler(std::string scope);

}  // namespace zolvex::ops
