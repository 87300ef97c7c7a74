/*
 * Exercises the export handler and the file name helper against in-memory domains. ExportCanvas
 * fills an OpContext by hand and calls the handler directly, without a registry, so the operation
 * id comes straight from the test. ExportRefusal turns a result into one short string for
 * comparing refusals.
 */
#include "agents/ops/project_export_op.h"

#include <gtest/gtest.h>

#include <map>

#include "agents/ops/error.h"
#include "base/kernel/json.h"
#include "store/sqldb/db.h"

namespace zolvex::ops {
namespace {

// A canvas and an exporter that keeps one archive per operation id.
class ExportingDomain : public Domain, public ZadavuProjectExporter {
 public:
  // The title has outer spaces, a slash and a colon, so one export covers trimming and replacing:
  // " a/b:c " ends up as "a_b_c.zip".
  std::string canvas = R"({"revision":2,"title":" a/b:c ","nodes":[]})";
  std::map<std::string, model::Resource> archives;
  // Gets an entry for repeated operation ids too, unlike archives, so an empty list proves that
  // the exporter was not called.
  std::vector<std::string> exported;

  Ports OfferedPorts() override { return {.project_exporter = this}; }
  Result<std::string> UserZadavuProject(std::string_view, std::string_view) override {
    return canvas;
  }
  Result<model::Task> WorkspaceTask(std::string_view, std::string_view) override {
    return zolvex::Fail(sqldb::kErrNoRows);
  }
  Result<model::Resource> ExportZadavuProjectArchive(const Context&, std::string_view,
                                                     std::string_view op_id,
                                                     std::string_view document) override {
    exported.emplace_back(document);
    // try_emplace leaves an existing entry alone, so a repeated id gets its first archive back.
    // New ids are numbered by map size: "op-1" gives "zip-1", then "op-2" gives "zip-2".
    auto [it, added] = archives.try_emplace(std::string(op_id));
    if (added) {
      it->second.id = "zip-" + std::to_string(archives.size());
      it->second.mime_type = "application/zip";
      it->second.size = 321;
    }
    return it->second;
  }
};

// Keeps the base class's OfferedPorts, which the refusal test relies on to offer no exporter.
class ExporterlessDomain : public Domain {
 public:
  Result<std::string> UserZadavuProject(std::string_view, std::string_view) override {
    return std::string(R"({"revision":2})");
  }
  Result<model::Task> WorkspaceTask(std::string_view, std::string_view) override {
    return zolvex::Fail(sqldb::kErrNoRows);
  }
};

Result<boost::json::value> ExportCanvas(Domain& d, std::string op_id, int64_t revision) {
  OpContext ctx;
  ctx.user_id = "u1";
  ctx.domain = &d;
  ctx.operation_id = std::move(op_id);
  return OpZadavuProjectExport(
      ctx, WriteJson(boost::json::object{{"zadavuId", "c1"}, {"expectedRevision", revision}}));
}

// Gives "code/reason" when the error holds an operation error, otherwise the plain error text.
std::string ExportRefusal(const Result<boost::json::value>& r) {
  if (r) return "ok";
  const Error* e = FindOpError(r.error());
  return e ? e->code + "/" + e->reason : r.error().Text();
}

TEST(ProjectExportTest, ExportsTheCanvasAsReadOnceForEachOperationId) {
  ExportingDomain d;
  const std::string before = d.canvas;
  auto first = ExportCanvas(d, "op-1", 2);
  ASSERT_TRUE(first) << ExportRefusal(first);
  const auto& o = first->as_object();
  EXPECT_EQ(o.at("fileName"), "a_b_c.zip");
  EXPECT_EQ(std::string(o.at("storageKey").as_string()),
            "resource:" + std::string(o.at("resourceId").as_string()));
  EXPECT_EQ(o.at("sourceRevision"), 2);
  EXPECT_EQ(o.at("bytes"), 321);
  EXPECT_EQ(o.at("editable"), true);
  // The exporter must receive the document byte for byte, with the title still untrimmed.
  EXPECT_EQ(d.exported.at(0), before);
  EXPECT_EQ(d.canvas, before);

  auto again = ExportCanvas(d, "op-1", 2);
  EXPECT_EQ(again->at("resourceId"), o.at("resourceId"));
  EXPECT_NE(ExportCanvas(d, "op-2", 2)->at("resourceId"), o.at("resourceId"));
}

TEST(ProjectExportTest, RefusalsAndFileNames) {
  ExportingDomain d;
  EXPECT_EQ(ExportRefusal(ExportCanvas(d, "op", 1)), "conflict/revision_conflict");
  EXPECT_EQ(ExportRefusal(ExportCanvas(d, " ", 2)), "invalid_argument/invalid_params");
  EXPECT_EQ(ExportRefusal(ExportCanvas(d, "op", -1)), "invalid_argument/invalid_params");
  ExporterlessDomain plain;
  EXPECT_EQ(ExportRefusal(ExportCanvas(plain, "op", 2)), "unsupported/project_export_unavailable");
  // None of the three refusals on d may have reached the exporter.
  EXPECT_TRUE(d.exported.empty());

  EXPECT_EQ(CanvasExportFileName("  "), "Zolvex工程.zip");
  // The tab, "*" and "?" each become one underscore, while the multi-byte characters pass through
  // unchanged.
  EXPECT_EQ(CanvasExportFileName("第\t1*集?"), "第_1_集_.zip");
  EXPECT_EQ(CanvasExportFileName("<a|b>\"c\\"), "_a_b__c_.zip");
}

}  // namespace
}  // namespace zolvex::ops
