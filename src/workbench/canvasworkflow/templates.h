// The template store: saved workflows with every revision kept as a row of
// its own (so an exact revision can be opened for editing or run), and the
// links from a template to the resources its recipes use, which keep those
// resources from being deleted.
//
// Create, Update and Delete hold the workflow mutex the application shares
// with the run service for the whole operation, compiling and sealing
// included, and write in one immediate transaction. Reads take no lock.
// Recipes are stored only sealed; definitions stay clear.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/error.h"
#include "store/model/project_records.h"
#include "store/repository/core/repository.h"
#include "workbench/canvasworkflow/catalogue.h"
#include "workbench/canvasworkflow/compiler.h"
#include "workbench/canvasworkflow/definition.h"
#include "workbench/canvasworkflow/workflow_mutex.h"

namespace zolvex::canvasworkflow {

// The application's recipe port: compiling (with sealing), presenting a
// stored definition for the editor, and the machine's operation catalogue.
class Recipes {
 public:
  virtual ~Recipes() = default;
  virtual Result<Compiled> Compile(std::string_view user_id, const Definition& definition,
                                   const model::ZadavuWorkflow* base, bool seal) const = 0;
  virtual Result<Definition> Present(const Definition& definition,
                                     std::string_view recipe_cipher) const = 0;
  virtual std::vector<Operation> Operations() const = 0;
};

// The API view of a template; recipes never leave the store.
struct Template {
  std::string id;           // "id"
  int64_t revision = 0;     // "revision"
  std::string name;         // "name"
  std::string description;  // "description"
  Definition definition;    // "definition"
  TimePoint created_at{};   // "createdAt"
  TimePoint updated_at{};   // "updatedAt"
};
boost::json::value TemplateToJson(const Template& t);

struct TemplateRequest {
  std::string name;
  std::string description;
  Definition definition;
  int64_t expected_revision = 0;  // updates only
};

struct EditorView {
  Template workflow;
  std::vector<Operation> operations;
};

// The template view of a row; a definition that does not decode is the
// error, with the rest filled in.
std::pair<Template, Status> TemplateFromRow(const model::ZadavuWorkflow& row);
// Links the owner (a template or a run) to resources, each checked to be
// one of the user's ready resources first; links already there stay.
Status PersistReferences(const repository::Repository& repo, std::string_view owner_id,
                         std::string_view user_id, const std::set<std::string>& references);

class Templates {
 public:
  Templates(repository::Repository repo, const Recipes& recipes, WorkflowMutex& mu)
      : repo_(std::move(repo)), recipes_(recipes), mu_(mu) {}

  Result<std::vector<Template>> List(std::string_view user_id) const;
  Result<Template> Get(std::string_view user_id, std::string_view id) const;
  // The template's row as it was at that revision (below 1 counts as 1).
  Result<model::ZadavuWorkflow> RevisionRow(std::string_view user_id, std::string_view id,
                                            int64_t revision) const;
  Result<EditorView> Editor(std::string_view user_id, std::string_view id, int64_t revision) const;
  Status Validate(std::string_view user_id, const Definition& definition) const;
  Result<Definition> Prepare(std::string_view user_id, std::string_view id, int64_t revision,
                             const Definition& definition) const;
  Result<Template> Create(std::string_view user_id, const TemplateRequest& request) const;
  Result<Template> Update(std::string_view user_id, std::string_view id,
                          const TemplateRequest& request) const;
  Status Delete(std::string_view user_id, std::string_view id) const;

 private:
  repository::Repository repo_;
  const Recipes& recipes_;
  WorkflowMutex& mu_;
};

// The definition text a template stores: the presented form when the
// submitted one was in editor form.
Result<std::string> StoredDefinition(const Definition& submitted, const Compiled& compiled);

}  // namespace zolvex::canvasworkflow
