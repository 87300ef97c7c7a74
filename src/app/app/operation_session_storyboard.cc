// The operation session's storyboard writes and its model catalogue: thin
// forwards to the session's canvas service and the application service.
#include "app/app/operation_session.h"
#include "base/kernel/not_built.h"
#include "providers/modelcatalog/catalogues/public_catalog.h"
#include "providers/modelcatalog/routing/logical_model_routes.h"

namespace zolvex::app {

// Just the row identities are handed on; a failure of the canvas service ends the call at the
// assignment and goes back to the caller.
Result<std::vector<canvas::StoryboardRowIdentity>> OperationSession::AppendUserZadavuStoryboardRows(
    std::string_view user_id, std::string_view zadavu_id, std::string_view node_id,
    const std::vector<canvas::StoryboardRowDraft>& rows, int64_t expected_revision) {
  ZX_ASSIGN_OR_RETURN(auto appended, canvas().AppendUserZadavuStoryboardRows(
                                         user_id, zadavu_id, node_id, rows, expected_revision));
  // A member of a local is not moved implicitly on return, so without std::move the row vector
  // would be copied.
  return std::move(appended.rows);
}

Result<canvas::StoryboardRowUpdate> OperationSession::UpdateUserZadavuStoryboardRows(
    std::string_view user_id, std::string_view zadavu_id, std::string_view node_id,
    const std::vector<canvas::StoryboardRowPatch>& patches, int64_t expected_revision) {
  ZX_ASSIGN_OR_RETURN(auto updated, canvas().UpdateUserZadavuStoryboardRows(
                                        user_id, zadavu_id, node_id, patches, expected_revision));
  return std::move(updated.update);
}

// The number answered is `rows_left`, what remains on the node after the removal, and not how many
// of `row_ids` were found.
Result<int64_t> OperationSession::RemoveUserZadavuStoryboardRows(
    std::string_view user_id, std::string_view zadavu_id, std::string_view node_id,
    const std::vector<std::string>& row_ids, int64_t expected_revision) {
  ZX_ASSIGN_OR_RETURN(auto removed, canvas().RemoveUserZadavuStoryboardRows(
                                        user_id, zadavu_id, node_id, row_ids, expected_revision));
  return removed.rows_left;
}

Result<canvas::StoryboardPreparationResult> OperationSession::PrepareUserZadavuStoryboard(
    std::string_view user_id, std::string_view zadavu_id, std::string_view node_id,
    const canvas::StoryboardPreparation& preparation, int64_t expected_revision) {
  ZX_ASSIGN_OR_RETURN(auto prepared,
                      canvas().PrepareUserZadavuStoryboard(user_id, zadavu_id, node_id, preparation,
                                                           expected_revision));
  // Moves the result out of `prepared`, which ends with this call.
  return std::move(prepared.result);
}

// A failed catalogue read comes back as an error. On success the optional holds a value, so this
// method does not use an empty optional to report a missing catalogue.
Result<std::optional<boost::json::value>> OperationGenerationPorts::AgentModelCatalog() {
  ZX_ASSIGN_OR_RETURN(modelcatalog::CatalogResponse catalog,
                      session_.parts().logical_models.AgentModelCatalog());
  // The optional is spelled out so that the JSON value becomes its content before the Result is
  // built around it.
  return std::optional<boost::json::value>(modelcatalog::CatalogResponseToJson(catalog));
}

}  // namespace zolvex::app
