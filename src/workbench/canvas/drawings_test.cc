/*
 * Pins the exact JSON text of drawing records, canvas summaries and created nodes. The record d is
 * changed step by step, so later expectations also rest on members set earlier.
 */
#include "workbench/canvas/drawings.h"

#include <gtest/gtest.h>

#include "base/kernel/time_text.h"
#include "workbench/canvas/graph_edits.h"
#include "workbench/canvas/service.h"

namespace zolvex::canvas {
namespace {

// The page compares these records as text with what it holds, so their
// bytes are fixed: keys ascending, empty optional members left out.
TEST(RecordTextTest, DrawingSummaryAndNodeKeepTheirBytes) {
  model::ZadavuDrawing d;
  d.drawing_id = "d\"1";
  // The writer puts out the engine as stored; only the upsert limits which engines are accepted.
  d.engine = "tldraw";
  // The blank after the colon must survive below, which shows that the scene is copied and not
  // written anew.
  d.snapshot_json = R"({"shapes": [1]})";
  d.created_at = *ParseTime("2026-01-02T03:04:05Z");
  d.updated_at = *ParseTime("2026-01-02T03:04:06.5Z");
  const std::string tail =
      R"("createdAt":"2026-01-02T03:04:05Z","drawingId":"d\"1","engine":"tldraw",)"
      R"("pageCount":0,)";
  // The revision was not set above, so the 1 expected here is the record's own default.
  EXPECT_EQ(ZadavuDrawingDocument(d, false),
            "{" + tail + R"("revision":1,"shapeCount":0,"updatedAt":"2026-01-02T03:04:06.5Z"})");
  EXPECT_EQ(ZadavuDrawingDocument(d, true),
            "{" + tail +
                R"("revision":1,"shapeCount":0,"snapshot":{"shapes": [1]},)"
                R"("updatedAt":"2026-01-02T03:04:06.5Z"})");
  // A negative revision is still written, as no range is checked here. Height and background stay
  // unset and must be missing from "render".
  d.revision = -3;
  d.shape_count = 4;
  d.page_count = 2;
  d.preview_resource_id = "p";
  d.render_page_id = "pg";
  d.render_width = 640;
  d.render_mime_type = "image/png";
  d.render_storage_key = "resource:r";
  EXPECT_EQ(ZadavuDrawingDocument(d, true),
            R"({"createdAt":"2026-01-02T03:04:05Z","drawingId":"d\"1","engine":"tldraw",)"
            R"("pageCount":2,"previewResourceId":"p","render":{"mimeType":"image/png",)"
            R"("pageId":"pg","storageKey":"resource:r","width":640},"revision":-3,)"
            R"("shapeCount":4,"snapshot":{"shapes": [1]},"updatedAt":"2026-01-02T03:04:06.5Z"})");
  // With the page id and storage key gone, the resource id alone has to open "render".
  d.render_page_id.clear();
  d.render_storage_key.clear();
  d.render_resource_id = "r";
  d.render_height = 480;
  d.render_background = "#fff";
  EXPECT_NE(ZadavuDrawingDocument(d, false).find(
                R"("render":{"background":"#fff","height":480,"mimeType":"image/png",)"
                R"("resourceId":"r","width":640},)"),
            std::string::npos);

  UserDataSummary s;
  s.id = "z";
  s.title = "T <1>";
  s.created_at = d.created_at;
  s.updated_at = d.updated_at;
  // Unset members such as the revision and folder are left out, and the angle brackets stay
  // unescaped.
  EXPECT_EQ(SummaryJson(s), R"({"createdAt":"2026-01-02T03:04:05Z","id":"z","title":"T <1>",)"
                            R"("updatedAt":"2026-01-02T03:04:06.5Z"})");
  s.folder_id = "f";
  s.kind = "canvas";
  s.category = "c";
  s.status = "active";
  s.revision = 9;
  EXPECT_EQ(SummaryJson(s),
            R"({"category":"c","createdAt":"2026-01-02T03:04:05Z","folderId":"f","id":"z",)"
            R"("kind":"canvas","revision":9,"status":"active","title":"T <1>",)"
            R"("updatedAt":"2026-01-02T03:04:06.5Z"})");

  // The line break must come out as a backslash and n, while the Chinese title stays plain UTF-8.
  EXPECT_EQ(CreatedNodeJson({"n\n1", "标题", "image"}),
            R"({"id":"n\n1","title":"标题","type":"image"})");
}

}  // namespace
}  // namespace zolvex::canvas
