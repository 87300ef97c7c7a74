/*
 * Runs the template store against a test database, with the real compiler behind a recipe port
 * that a test can bend. The fixture builds the port, then the store over it, then one ready image
 * owned by u1. Tests wrap a small input-to-crop definition in a request, call the store and check
 * the returned value or error text. Where rows matter they also count them in the tables, which
 * shows that a refused write left nothing behind.
 */
#include "workbench/canvasworkflow/templates.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "store/repository/resources/resource_store.h"
#include "workbench/canvasworkflow/compiler.h"
#include "workbench/canvasworkflow/host_test_support.h"

namespace zolvex::canvasworkflow {
namespace {

namespace json = boost::json;

// The recipe port as the application builds it, over the compiler and the
// workspace key; `extra` adds references a compile did not check.
class CompilingRecipes final : public Recipes {
 public:
  explicit CompilingRecipes(const CompileHost& host) : host_(host) {}
  Result<Compiled> Compile(std::string_view user_id, const Definition& definition,
                           const model::ZadavuWorkflow* base, bool seal) const override {
    // With unsealed set, the compile runs without sealing even when the store asked for it; the
    // cipher is then filled in below.
    ZX_ASSIGN_OR_RETURN(Compiled out,
                        CompileTemplate(host_, user_id, definition, base, seal && !unsealed));
    // These ids join after the compiler has checked its own references, so only the store's check
    // can still refuse them.
    for (const std::string& id : extra) out.references.insert(id);
    if (seal && unsealed) {
      // Compiles a second time to get at the recipes themselves and puts their plain encoding
      // where sealed text belongs. The namespace is spelled out because the member Compile hides
      // the free function.
      ZX_ASSIGN_OR_RETURN(Compilation c, canvasworkflow::Compile(host_, user_id, base, definition));
      out.cipher = EncodeRecipes(c.recipes);
    }
    return out;
  }
  // Hands the definition back untouched and ignores the cipher, so editor tests do not depend on
  // recipes being opened.
  Result<Definition> Present(const Definition& definition, std::string_view) const override {
    return definition;
  }
  // Without the namespace this would call itself.
  std::vector<Operation> Operations() const override { return canvasworkflow::Operations(); }

  std::set<std::string> extra;
  bool unsealed = false;

 private:
  const CompileHost& host_;
};

class TemplatesTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    // The base SetUp has to run first, because host_ is dereferenced here. The store in turn needs
    // the finished port.
    recipes_ = std::make_unique<CompilingRecipes>(*host_);
    templates_ = std::make_unique<Templates>(repo_, *recipes_, mu_);
    image_ = PutResource("img1");
  }
  // Stores a resource that passes the store's link check: owned by u1 and ready. It uses EXPECT
  // because a fatal ASSERT cannot stand in a function that returns a value.
  std::string PutResource(std::string id) {
    model::Resource r;
    r.id = id;
    r.user_id = "u1";
    r.kind = "image";
    r.mime_type = "image/png";
    r.status = "ready";
    r.provider = "local";
    r.object_key = "u1/" + id;
    EXPECT_TRUE(repository::CreateResource(repo_, r));
    return id;
  }
  // An image input feeding a crop: no source task needed.
  Definition CropOf(const std::string& resource) const {
    Definition d;
    d.version = 1;
    Node in;
    in.id = "in";
    in.title = "picture";
    in.media_type = "image";
    in.role = kRoleInput;
    in.resource_id = resource;
    Node crop;
    crop.id = "crop";
    crop.title = "crop";
    crop.media_type = "image";
    crop.role = kRoleOperation;
    crop.operation_id = "image.crop";
    crop.operation_version = 1;
    crop.config = json::object{{"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}};
    d.nodes = {in, crop};
    d.edges = {{"in", "crop", "output", "image", 0}};
    d.output_node_ids = {"crop"};
    return d;
  }
  // Every request uses the same image, so repeated saves exercise duplicate links. The expected
  // revision matters to updates only, hence the default of 0.
  TemplateRequest Request(std::string name, int64_t expected = 0) const {
    return TemplateRequest{std::move(name), "about", CropOf(image_), expected};
  }
  // Puts the status before the text of an application error, as in "409 ...". An error of another
  // kind has no number, so comparing with a numbered text also checks the kind.
  static std::string Message(const Error& e) {
    const AppError* app = FindAppError(e);
    return app ? std::to_string(app->status) + " " + e.Text() : e.Text();
  }

  // Declared before the store, as the port is: members are destroyed in reverse order, so the
  // store goes before the things it refers to.
  WorkflowMutex mu_;
  std::unique_ptr<CompilingRecipes> recipes_;
  std::unique_ptr<Templates> templates_;
  std::string image_;
};

// Follows one template through two revisions: the old row stays readable by number, and the editor
// can still open it after the update.
TEST_F(TemplatesTest, UpdatesKeepEveryRevision) {
  auto created = templates_->Create("u1", Request("  Fox crop  "));
  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_EQ(created->revision, 1);
  EXPECT_EQ(created->name, "Fox crop");
  const std::string id = created->id;
  auto row = templates_->RevisionRow("u1", id, 1);
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->recipe_cipher.starts_with("enc:v1:"));

  auto updated = templates_->Update("u1", id, Request("Second", 1));
  ASSERT_TRUE(updated) << updated.error().Text();
  EXPECT_EQ(updated->revision, 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM zadavu_workflow_revisions WHERE template_id = ?", {id}), 2);
  EXPECT_EQ(templates_->RevisionRow("u1", id, 1)->name, "Fox crop");
  EXPECT_EQ(templates_->RevisionRow("u1", id, 2)->name, "Second");
  // A number past the newest revision, 7 where 2 is the last, is not found; it does not fall back
  // to the latest row.
  EXPECT_EQ(Message(templates_->RevisionRow("u1", id, 7).error()), "404 工作流或运行记录不存在");

  // The template is at revision 2 by now, so an update that expects 1 comes from an outdated draft
  // and is refused with a conflict.
  auto stale = templates_->Update("u1", id, Request("Third", 1));
  ASSERT_FALSE(stale);
  EXPECT_EQ(Message(stale.error()), "409 工作流已更新，请保留草稿并重新载入比较");
  auto editor = templates_->Editor("u1", id, 1);
  ASSERT_TRUE(editor) << editor.error().Text();
  EXPECT_EQ(editor->workflow.name, "Fox crop");
  // The port passes on the built-in catalogue, so adding or removing an operation there changes
  // this number.
  EXPECT_EQ(editor->operations.size(), 17u);
  // The same resource saved twice is linked once.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM zadavu_workflow_resources WHERE owner_id = ?", {id}), 1);
  auto listed = templates_->List("u1");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
  EXPECT_TRUE(templates_->List("u2")->empty());
}

TEST_F(TemplatesTest, NamesAndDescriptions) {
  std::string hundred;
  // This character takes three bytes in UTF-8, so the name is 300 bytes long yet accepted: the
  // limit of 100 counts characters. One more makes 101 and is refused.
  for (int i = 0; i < 100; ++i) hundred += "名";
  EXPECT_TRUE(templates_->Create("u1", Request(hundred)));
  auto long_name = templates_->Create("u1", Request(hundred + "名"));
  ASSERT_FALSE(long_name);
  EXPECT_EQ(Message(long_name.error()), "400 请输入 1–100 字的工作流名称，说明不超过 4000 字节");
  TemplateRequest described = Request("ok");
  // Exactly 4000 bytes pass, and the byte appended below makes 4001, which is refused.
  described.description = std::string(4000, 'd');
  EXPECT_TRUE(templates_->Create("u1", described));
  described.description += "d";
  EXPECT_FALSE(templates_->Create("u1", described));
  // Names are trimmed before they are measured, so blanks alone count as empty.
  EXPECT_EQ(Message(templates_->Create("u1", Request("   ")).error()),
            "400 请输入 1–100 字的工作流名称，说明不超过 4000 字节");
}

// The compile succeeds here and the store's own resource check fails. Zero rows in all three
// tables show that template, revision and links are written together or not at all.
TEST_F(TemplatesTest, AMissingResourceWritesNothing) {
  recipes_->extra = {"gone"};
  auto created = templates_->Create("u1", Request("x"));
  ASSERT_FALSE(created);
  EXPECT_EQ(Message(created.error()), "400 工作流素材已被移除，请重新保存素材");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM zadavu_workflows"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM zadavu_workflow_revisions"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM zadavu_workflow_resources"), 0);
}

TEST_F(TemplatesTest, UnsealedRecipesAreNeverWritten) {
  auto sealed = templates_->Create("u1", Request("sealed"));
  ASSERT_TRUE(sealed) << sealed.error().Text();
  // The port reads this flag at each compile, so the template created above was sealed normally
  // and gives the update something to fail on.
  recipes_->unsealed = true;
  auto created = templates_->Create("u1", Request("x"));
  ASSERT_FALSE(created);
  EXPECT_EQ(FindAppError(created.error()), nullptr);  // ours, not the user's
  // The expected revision is the right one, so the refusal is not a conflict.
  auto updated = templates_->Update("u1", sealed->id, Request("y", 1));
  ASSERT_FALSE(updated);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM zadavu_workflows"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM zadavu_workflow_revisions"), 1);
  EXPECT_EQ(templates_->Get("u1", sealed->id)->revision, 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM zadavu_workflows WHERE recipe_cipher NOT LIKE 'enc:v1:%'"),
            0);
}

TEST_F(TemplatesTest, AnUpdateWritesTheMissingRowOfTheRevisionBefore) {
  auto created = templates_->Create("u1", Request("first"));
  ASSERT_TRUE(created) << created.error().Text();
  // Leaves the template's current row without any revision rows. The update must then save the old
  // state as revision 1 before it writes revision 2.
  Exec("DELETE FROM zadavu_workflow_revisions");
  auto updated = templates_->Update("u1", created->id, Request("second", 1));
  ASSERT_TRUE(updated) << updated.error().Text();
  EXPECT_EQ(templates_->RevisionRow("u1", created->id, 1)->name, "first");
  EXPECT_EQ(templates_->RevisionRow("u1", created->id, 2)->name, "second");
  // A bad name on update has its own words.
  EXPECT_EQ(Message(templates_->Update("u1", created->id, Request(" ", 2)).error()),
            "400 工作流名称或说明无效");
  EXPECT_EQ(Message(templates_->Update("u1", "nope", Request("n", 1)).error()),
            "404 工作流或运行记录不存在");
}

// Links are counted per owner: deleting a template drops its own links, while a run's link to the
// same resource goes on blocking that resource's deletion.
TEST_F(TemplatesTest, DeleteFreesTheTemplatesOwnResourcesOnly) {
  const std::string shared = PutResource("img2");
  auto a = templates_->Create("u1", Request("a"));
  ASSERT_TRUE(a);
  TemplateRequest other{"b", "", CropOf(shared), 0};
  auto b = templates_->Create("u1", other);
  ASSERT_TRUE(b);
  // A run of the second template links its resource too.
  ASSERT_TRUE(PersistReferences(repo_, "run-1", "u1", {shared}));
  EXPECT_EQ(repository::DeleteResource(repo_, "u1", image_).error().Text(),
            "资源仍被工作流模板或运行记录引用");
  ASSERT_TRUE(templates_->Delete("u1", a->id));
  ASSERT_TRUE(templates_->Delete("u1", b->id));
  EXPECT_TRUE(repository::DeleteResource(repo_, "u1", image_));
  EXPECT_EQ(repository::DeleteResource(repo_, "u1", shared).error().Text(),
            "资源仍被工作流模板或运行记录引用");
  // Deleting the same template again reports it as not found.
  EXPECT_EQ(Message(templates_->Delete("u1", a->id).error()), "404 工作流或运行记录不存在");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM zadavu_workflow_revisions"), 0);
}

// A template id demands a revision of at least 1, whereas an empty id stands for a definition not
// saved yet and goes with revision 0.
TEST_F(TemplatesTest, PrepareNeedsARevisionWithATemplate) {
  auto created = templates_->Create("u1", Request("a"));
  ASSERT_TRUE(created);
  EXPECT_EQ(Message(templates_->Prepare("u1", created->id, 0, CropOf(image_)).error()),
            "400 编辑校验需要有效的模板版本");
  EXPECT_TRUE(templates_->Prepare("u1", created->id, 1, CropOf(image_)));
  EXPECT_TRUE(templates_->Prepare("u1", "", 0, CropOf(image_)));
  // An unknown resource in the definition itself gets other words than a reference that fails only
  // when Create links it.
  EXPECT_EQ(Message(templates_->Prepare("u1", "", 0, CropOf("nope")).error()),
            "400 工作流素材不存在或尚未保存，请先保存素材");
}

}  // namespace
}  // namespace zolvex::canvasworkflow
