// The drawing boards of a canvas in their API form: the stored record
// without its scene for lists, with it for single boards and writes.
#pragma once

#include <string>

#include "store/model/resource_records.h"

namespace zolvex::canvas {

// "drawingId", "engine", "revision", "snapshot" (raw, when asked for and
// stored), "shapeCount", "pageCount", "previewResourceId" (when set),
// "render" (when the record has one), "createdAt", "updatedAt".
std::string ZadavuDrawingDocument(const model::ZadavuDrawing& d, bool with_scene);

}  // namespace zolvex::canvas
