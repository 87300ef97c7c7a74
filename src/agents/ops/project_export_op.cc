/*
 * Answers a canvas id and an expected revision with the description of a stored archive. The
 * handler validates the parameters, looks for an exporter among the domain's ports, loads the
 * canvas, compares its revision and only then passes the text on. Each refusal returns before the
 * exporter is called.
 */
#include "agents/ops/project_export_op.h"

#include <optional>

#include "agents/ops/error.h"
#include "agents/ops/params.h"
#include "agents/ops/zadavu_ops.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"

namespace zolvex::ops {

namespace project_export_internal {

struct ProjectExportArgs {
  std::string zadavu_id;
  // Optional so that a missing revision can be told apart from 0, which is accepted.
  std::optional<int64_t> expected_revision;
  template <class F>
  void Fields(F& f) {
    f("zadavuId", zadavu_id);
    f("expectedRevision", expected_revision);
  }
};

// Takes an unsigned char because a UTF-8 byte above 127 can be negative as a plain char and would
// then count as a control character through c < 32.
bool UnsafeInFileName(unsigned char c) {
  return c < 32 || c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' ||
         c == '<' || c == '>' || c == '|';
}

}  // namespace project_export_internal

std::string CanvasExportFileName(std::string_view title) {
  using namespace project_export_internal;
  std::string name = Trim(title);
  for (char& c : name) {
    if (UnsafeInFileName(static_cast<unsigned char>(c))) c = '_';
  }
  if (name.empty()) name = "Zolvex工程";
  return name + ".zip";
}

Result<boost::json::value> OpZadavuProjectExport(OpContext& ctx, std::string_view params) {
  using namespace project_export_internal;
  ProjectExportArgs args;
  ZX_RETURN_IF_ERROR(DecodeParams(params, args));
  // Blank ids count as missing. Revision 0 passes, -1 does not.
  if (Trim(args.zadavu_id).empty() || !args.expected_revision || *args.expected_revision < 0 ||
      Trim(ctx.operation_id).empty()) {
    return zolvex::Fail(
        InvalidArg("invalid_params", "zadavuId、expectedRevision 和稳定操作标识必填"));
  }
  auto* exporter = PortsOf(ctx.domain).project_exporter;
  if (exporter == nullptr) {
    return zolvex::Fail(Unsupported("project_export_unavailable", "当前工作区无法导出工程"));
  }
  auto text = ctx.domain->UserZadavuProject(ctx.user_id, args.zadavu_id);
  if (!text) return zolvex::Fail(MapDomainError(text.error()));
  auto doc = ParseJsonObject(*text);
  if (!doc) return zolvex::Fail(AsError(doc.error()));
  const int64_t current = ZadavuRevision(*doc);
  if (current != *args.expected_revision) {
    return zolvex::Fail(MakeError(kConflict, "revision_conflict", "画布已变化，请重新读取",
                                  boost::json::object{{"currentRevision", current}}));
  }
  // Hands over the very text whose revision was just checked, so the archive cannot hold a later
  // state of the canvas.
  auto archive =
      exporter->ExportZadavuProjectArchive(ctx.ctx, ctx.user_id, ctx.operation_id, *text);
  if (!archive) return zolvex::Fail(MapDomainError(archive.error()));
  // A missing title, or one that is not a string, becomes an empty view and so gets the default
  // file name.
  const auto* title = JsonFind(*doc, "title");
  const std::string file_name = CanvasExportFileName(
      title && title->is_string() ? std::string_view(title->get_string()) : std::string_view());
  return boost::json::object{
      {"zadavuId", args.zadavu_id}, {"sourceRevision", *args.expected_revision},
      {"resourceId", archive->id},  {"storageKey", "resource:" + archive->id},
      {"fileName", file_name},      {"mimeType", archive->mime_type},
      {"bytes", archive->size},     {"local", true},
      {"charged", false},           {"editable", true}};
}

}  // namespace zolvex::ops
