/*
 * Answers who owns a workspace by building a short-lived workspace service for each call, over a
 * repository bound to that call's context. Nothing is kept between calls except a reference to the
 * repository. A context that has already ended returns its error before any lookup.
 */
#include "app/workspace_owners.h"

#include "workspace/owner.h"

namespace zolvex::app {
namespace {

class RepositoryOwners final : public WorkspaceOwners {
 public:
  explicit RepositoryOwners(const repository::Repository& repo) : repo_(repo) {}

  zolvex::Result<model::User> LocalWorkspaceOwner(const Context& ctx) override {
    ZX_RETURN_IF_ERROR(ctx.Err());
    const repository::Repository bound = repo_.WithContext(ctx);
    return workspace::Service(workspace::RepositoryWorkspaces(bound)).LocalWorkspaceOwner();
  }

  zolvex::Result<model::User> WorkspaceOwner(const Context& ctx,
                                             std::string_view workspace_id) override {
    ZX_RETURN_IF_ERROR(ctx.Err());
    const repository::Repository bound = repo_.WithContext(ctx);
    return workspace::Service(workspace::RepositoryWorkspaces(bound)).WorkspaceOwner(workspace_id);
  }

 private:
  const repository::Repository& repo_;
};

}  // namespace

std::shared_ptr<WorkspaceOwners> NewWorkspaceOwners(const repository::Repository& repo) {
  // make_shared forwards the reference, so the repository is not copied here.
  return std::make_shared<RepositoryOwners>(repo);
}

}  // namespace zolvex::app
