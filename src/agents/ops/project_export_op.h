// `zadavu.project.export`: stores the canvas, exactly as it stood at the
// revision the caller read, as an editable project archive among the
// workspace's resources. Free and local; the canvas is not changed. The
// operation id makes the export idempotent: the exporter keeps one archive
// per operation id.
#pragma once

#include <boost/json/value.hpp>
#include <string>
#include <string_view>

#include "agents/ops/registry.h"
#include "base/kernel/context.h"
#include "store/model/resource_records.h"

namespace zolvex::ops {

// Optional domain capability: writes the archive of a canvas document
// (the bytes as loaded) into the resource store under the operation id,
// answering the same resource for a repeated operation id.
class ZadavuProjectExporter {
 public:
  virtual ~ZadavuProjectExporter() = default;
  virtual Result<model::Resource> ExportZadavuProjectArchive(const Context& ctx,
                                                             std::string_view user_id,
                                                             std::string_view operation_id,
                                                             std::string_view document) = 0;
};

// The archive's file name for a canvas title: trimmed, the characters a
// file name cannot hold replaced by "_", "Zolvex工程" when empty, ".zip".
std::string CanvasExportFileName(std::string_view title);

Result<boost::json::value> OpZadavuProjectExport(OpContext& ctx, std::string_view params);

}  // namespace zolvex::ops
