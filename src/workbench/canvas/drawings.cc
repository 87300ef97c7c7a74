/*
 * Serves the drawing boards of a canvas: lists them, reads one, writes one and tombstones one,
 * with each board answered as JSON text. The four board calls resolve the canvas through
 * OwnedZadavu, so a board is reached only by way of a canvas the user may open. A write checks the
 * request body before the transaction starts, and inside it compares the revision the caller read
 * with the stored one. A tombstoned board keeps its row, which lets a later write be refused
 * instead of creating the board again.
 */
#include "workbench/canvas/drawings.h"

#include <boost/json/value.hpp>

#include "base/kernel/json.h"
#include "base/kernel/json_writer.h"
#include "base/kernel/text.h"
#include "base/kernel/utf8.h"
#include "store/repository/canvas/canvas_store.h"
#include "store/repository/canvas/drawing_store.h"
#include "workbench/canvas/document.h"
#include "workbench/canvas/errors.h"
#include "workbench/canvas/service.h"

namespace zolvex::canvas {
namespace {

// This is 2^53 - 1, up to which a JSON reader that keeps numbers as doubles holds integers
// exactly. A write refuses a revision equal to it, so revision + 1 still fits.
constexpr int64_t kMaxDrawingRevision = 9007199254740991;
constexpr char kDrawingStale[] = "画板已有更新，已停止覆盖；请保留本地草稿并加载最新版本";
constexpr char kDrawingDeleted[] = "画板已删除，不能重新导入";

// Leaves out the ids, revision and times, since it only judges whether a retried write carries
// what is stored. The scene is compared as raw text, so the same scene with other spacing or key
// order counts as different.
bool SameContent(const model::ZadavuDrawing& a, const model::ZadavuDrawing& b) {
  return a.engine == b.engine && a.snapshot_json == b.snapshot_json &&
         a.shape_count == b.shape_count && a.page_count == b.page_count &&
         a.preview_resource_id == b.preview_resource_id &&
         a.render_resource_id == b.render_resource_id && a.render_page_id == b.render_page_id &&
         a.render_width == b.render_width && a.render_height == b.render_height &&
         a.render_mime_type == b.render_mime_type && a.render_background == b.render_background &&
         a.render_storage_key == b.render_storage_key;
}

// Lets a write without "render" keep the stored one. The members move together so that sizes, type
// and storage key stay those of one image; the preview is not part of the set.
void TakeRender(model::ZadavuDrawing& to, const model::ZadavuDrawing& from) {
  to.render_resource_id = from.render_resource_id;
  to.render_page_id = from.render_page_id;
  to.render_width = from.render_width;
  to.render_height = from.render_height;
  to.render_mime_type = from.render_mime_type;
  to.render_background = from.render_background;
  to.render_storage_key = from.render_storage_key;
}

// A member decoded, or nullopt when absent or null.
std::optional<json::value> Member(const RawMembers& m, std::string_view key) {
  auto it = m.find(key);
  // The map holds raw JSON text, so a null member is found by its spelling, before any decoding.
  if (it == m.end() || it->second == "null") return std::nullopt;
  auto v = ParseJson(it->second);
  if (!v) return std::nullopt;
  return std::move(*v);
}

}  // namespace

std::string ZadavuDrawingDocument(const model::ZadavuDrawing& d, bool with_scene) {
  // Keys ascending, as every document of the canvas is written.
  JsonWriter w;
  w.BeginObject()
      .Time("createdAt", d.created_at)
      .Text("drawingId", d.drawing_id)
      .Text("engine", d.engine)
      .Int("pageCount", d.page_count)
      .TextUnlessEmpty("previewResourceId", d.preview_resource_id);
  // Width, height, type or background alone do not open the object: a record with only a width of
  // 640 is written without "render".
  if (!d.render_resource_id.empty() || !d.render_page_id.empty() || !d.render_storage_key.empty()) {
    w.BeginObject("render")
        .TextUnlessEmpty("background", d.render_background)
        .IntUnlessZero("height", d.render_height)
        .TextUnlessEmpty("mimeType", d.render_mime_type)
        .TextUnlessEmpty("pageId", d.render_page_id)
        .TextUnlessEmpty("resourceId", d.render_resource_id)
        .TextUnlessEmpty("storageKey", d.render_storage_key)
        .IntUnlessZero("width", d.render_width)
        .EndObject();
  }
  w.Int("revision", d.revision).Int("shapeCount", d.shape_count);
  // The stored text goes in as it is, keeping its spacing. An empty one must be skipped, as the
  // key would be left without a value.
  if (with_scene && !d.snapshot_json.empty()) w.Raw("snapshot", d.snapshot_json);
  return w.Time("updatedAt", d.updated_at).EndObject().Done();
}

Result<model::ZadavuProject> Service::OwnedZadavu(std::string_view user_id,
                                                  std::string_view id) const {
  // Callers go on with the id of the row returned, because their own argument may still carry
  // blanks around it.
  std::string trimmed = Trim(id);
  if (trimmed.empty()) return Fail(InvalidArgument("画布 ID 无效"));
  auto row = repository::ZadavuProjectMetadata(repo(), user_id, trimmed);
  // Only a missing row is reworded; other store errors pass through unchanged.
  if (!row && row.error().Is(repository::kErrNotFound)) {
    return Fail(NotFoundError("画布不存在或无权访问"));
  }
  return row;
}

Result<std::vector<std::string>> Service::UserZadavuDrawings(std::string_view user_id,
                                                             std::string_view zadavu_id) const {
  ZX_ASSIGN_OR_RETURN(auto canvas, OwnedZadavu(user_id, zadavu_id));
  ZX_ASSIGN_OR_RETURN(auto rows, repository::ZadavuDrawings(repo(), user_id, canvas.id));
  std::vector<std::string> out;
  for (const auto& d : rows) out.push_back(ZadavuDrawingDocument(d, false));
  return out;
}

Result<std::string> Service::UserZadavuDrawing(std::string_view user_id, std::string_view zadavu_id,
                                               std::string_view drawing_id) const {
  ZX_ASSIGN_OR_RETURN(auto canvas, OwnedZadavu(user_id, zadavu_id));
  auto d = repository::ZadavuDrawingForUser(repo(), user_id, canvas.id, Trim(drawing_id));
  if (!d) {
    if (d.error().Is(repository::kErrNotFound)) return Fail(NotFoundError("画板不存在"));
    return Fail(d.error());
  }
  return ZadavuDrawingDocument(*d, true);
}

// The body's revision is the one the caller read: 0 creates a board, n replaces the board stored
// at n. With 4 stored, a body at 4 is written. A body at 3 with the stored content is taken as a
// retry, since 3 + 1 = 4, and gets the stored board; a body at 3 with other content is a conflict.
Result<std::string> Service::UpsertUserZadavuDrawing(std::string_view user_id,
                                                     std::string_view zadavu_id,
                                                     std::string_view drawing_id,
                                                     std::string_view body) const {
  const AppError bad = InvalidArgument("画板数据格式错误");
  auto parsed = ParseRawObject(body);
  if (!parsed) return Fail(bad);
  const RawMembers& m = *parsed;
  // An absent or null member reads as an empty string; a member of another type refuses the whole
  // body.
  auto text = [&](std::string_view key) -> Result<std::string> {
    auto v = Member(m, key);
    if (!v) return std::string();
    if (!v->is_string()) return Fail(bad);
    return std::string(v->get_string());
  };
  // Fractions and doubles are refused. A number above the int64 range comes as uint64 and turns
  // negative in the cast, so for the revision the range check below refuses it.
  auto integer = [&](const std::optional<json::value>& v) -> Result<int64_t> {
    if (!v) return int64_t{0};
    if (!v->is_int64() && !v->is_uint64()) return Fail(bad);
    return v->is_int64() ? v->get_int64() : static_cast<int64_t>(v->get_uint64());
  };
  std::string id = Trim(drawing_id);
  // The limit counts characters, not bytes: 80 Chinese characters pass although they take 240
  // bytes.
  if (id.empty() || RuneCount(id) > 80) return Fail(InvalidArgument("画板 ID 无效"));
  ZX_ASSIGN_OR_RETURN(std::string body_id, text("drawingId"));
  if (!body_id.empty() && Trim(body_id) != id) {
    return Fail(InvalidArgument("画板 ID 与请求路径不一致"));
  }
  auto revision_value = Member(m, "revision");
  // Absence is tested before integer(), which would turn it into 0, and 0 is a request to create.
  if (!revision_value) {
    return Fail(CanvasError(428, "invalid_argument", "缺少画板版本，请保留本地草稿后重新加载"));
  }
  ZX_ASSIGN_OR_RETURN(int64_t revision, integer(revision_value));
  if (revision < 0 || revision >= kMaxDrawingRevision) return Fail(InvalidArgument("画板版本无效"));
  ZX_ASSIGN_OR_RETURN(std::string engine_text, text("engine"));
  std::string engine = DefaultString(Trim(engine_text), "excalidraw");
  if (engine != "excalidraw") return Fail(InvalidArgument("画板引擎无效"));

  model::ZadavuDrawing d;
  d.user_id = std::string(user_id);
  d.drawing_id = id;
  d.engine = engine;
  d.revision = revision;
  // Taken from the raw members, not through Member, so the scene keeps the bytes that were sent.
  auto scene = m.find("snapshot");
  d.snapshot_json = scene == m.end() ? "{}" : scene->second;
  ZX_ASSIGN_OR_RETURN(int64_t shapes, integer(Member(m, "shapeCount")));
  d.shape_count = static_cast<int>(shapes);
  // Set here whatever the body says; its "pageCount" is not read.
  d.page_count = 1;
  ZX_ASSIGN_OR_RETURN(std::string preview, text("previewResourceId"));
  d.preview_resource_id = Trim(preview);
  auto render = Member(m, "render");
  if (render) {
    if (!render->is_object()) return Fail(bad);
    const auto& r = render->get_object();
    // Inside "render" a member of the wrong type reads as empty, or as 0 in number below, and does
    // not refuse the body.
    auto field = [&](const char* k) {
      const json::value* v = r.if_contains(k);
      return v && v->is_string() ? Trim(std::string(v->get_string())) : std::string();
    };
    auto number = [&](const char* k) {
      const json::value* v = r.if_contains(k);
      return v && v->is_int64() ? static_cast<int>(v->get_int64()) : 0;
    };
    d.render_background = field("background");
    if (!d.render_background.empty() && d.render_background != "white") {
      return Fail(InvalidArgument("画板成品背景无效"));
    }
    d.render_resource_id = field("resourceId");
    d.render_page_id = field("pageId");
    d.render_width = number("width");
    d.render_height = number("height");
    d.render_mime_type = field("mimeType");
    d.render_storage_key = field("storageKey");
  }
  // Both times suit a new board; for an existing one the transaction puts the stored creation time
  // back.
  d.created_at = d.updated_at = repo().Now();

  std::string answer;
  // The checks against stored data and the write go through tx, so the revision compared and the
  // row replaced belong to one transaction.
  ZX_RETURN_IF_ERROR(WithWriteTx([&](const Service& tx) -> Status {
    ZX_ASSIGN_OR_RETURN(auto canvas, tx.OwnedZadavu(user_id, zadavu_id));
    d.zadavu_id = canvas.id;
    ZX_RETURN_IF_ERROR(tx.OwnedReadyResource(user_id, d.preview_resource_id, "画板预览"));
    if (render)
      ZX_RETURN_IF_ERROR(tx.OwnedReadyResource(user_id, d.render_resource_id, "画板成品"));
    // Deleted rows are looked up too; otherwise a tombstoned board would pass for a new one at
    // revision 0.
    auto stored = repository::ZadavuDrawingIncludingDeleted(tx.repo(), user_id, d.zadavu_id, id);
    if (!stored && !stored.error().Is(repository::kErrNotFound)) return Fail(stored.error());
    int64_t stored_bytes = 0;
    if (stored) {
      if (stored->tombstoned_at)
        return Fail(CanvasError(409, "failed_precondition", kDrawingDeleted));
      d.created_at = stored->created_at;
      // Must precede SameContent, or a retry sent without "render" would differ from the board it
      // had already written.
      if (!render) TakeRender(d, *stored);
      // A retried write that already landed gets the stored board.
      if (stored->revision == revision + 1 && SameContent(*stored, d)) {
        answer = ZadavuDrawingDocument(*stored, true);
        return Ok();
      }
      if (stored->revision != revision) return Fail(Conflict(kDrawingStale));
      stored_bytes = static_cast<int64_t>(stored->snapshot_json.size());
    } else if (revision != 0) {
      return Fail(Conflict(kDrawingStale));
    }
    // Only the growth is charged: 1200 bytes over a stored 1000 ask for 200, and a smaller scene
    // gives a negative amount. A retry has returned before this.
    ZX_RETURN_IF_ERROR(tx.AdmitStructuredBytes(
        user_id, "zadavu", false, static_cast<int64_t>(d.snapshot_json.size()) - stored_bytes));
    auto written = repository::UpsertZadavuDrawing(tx.repo(), d);
    if (!written) {
      // The store can report a deletion or a changed revision itself; both get the same answers as
      // the checks above.
      if (written.error().Is(repository::kErrCanvasDrawingDeleted)) {
        return Fail(CanvasError(409, "failed_precondition", kDrawingDeleted));
      }
      if (written.error().Is(repository::kErrZadavuRevisionChanged)) {
        return Fail(Conflict(kDrawingStale));
      }
      return written;
    }
    answer = ZadavuDrawingDocument(d, true);
    return Ok();
  }));
  return answer;
}

Status Service::DeleteUserZadavuDrawing(std::string_view user_id, std::string_view zadavu_id,
                                        std::string_view drawing_id) const {
  std::string id = Trim(drawing_id);
  if (id.empty()) return Fail(InvalidArgument("画板 ID 无效"));
  return WithWriteTx([&](const Service& tx) -> Status {
    ZX_ASSIGN_OR_RETURN(auto canvas, tx.OwnedZadavu(user_id, zadavu_id));
    // Deletion takes no revision, so it applies to whatever state the board is in.
    auto done =
        repository::TombstoneZadavuDrawing(tx.repo(), user_id, canvas.id, id, tx.repo().Now());
    if (!done && done.error().Is(repository::kErrNotFound)) {
      return Fail(NotFoundError("画板不存在"));
    }
    return done;
  });
}

}  // namespace zolvex::canvas
