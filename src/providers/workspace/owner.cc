/*
 * Turns a workspace row into the user a request acts for. A row comes from the store through the
 * Repository port, RequireLocalPrincipal builds the user from it, and Service joins the two.
 * Owners binds a read to the caller's context and chooses the connection it runs on. KeptOwners
 * stands before Owners with a mutex-guarded memory of successful answers, and checks the context
 * first, so an ended one gets its error even when the answer is already kept.
 */
#include "providers/workspace/owner.h"

#include "base/kernel/text.h"
#include "store/repository/catalogue/settings_store.h"
#include "store/sqldb/reader_pool.h"

namespace zolvex::workspace {

namespace {

// Holds the repository by reference, without a share in it. The calls are qualified with
// repository:: because the bare names would find these members instead.
class StoreWorkspaces final : public Repository {
 public:
  explicit StoreWorkspaces(const repository::Repository& repo) : repo_(repo) {}
  zolvex::Result<model::Workspace> DefaultWorkspace() override {
    return repository::DefaultWorkspace(repo_);
  }
  zolvex::Result<model::Workspace> Workspace(std::string_view id) override {
    return repository::Workspace(repo_, id);
  }

 private:
  const repository::Repository& repo_;
};

}  // namespace

Status Context::Validate() const {
  // The id is tested first, so a context blank in both parts reports the id. Trimming serves the
  // test alone; the fields keep their spaces.
  if (Trim(id).empty()) return Fail("工作区 ID 不能为空");
  if (Trim(data_dir).empty()) return Fail("工作区数据目录不能为空");
  return Ok();
}

std::shared_ptr<Repository> RepositoryWorkspaces(const repository::Repository& repo) {
  return std::make_shared<StoreWorkspaces>(repo);
}

AppError UninitialisedWorkspaceError() {
  AppError e;
  e.status = 401;
  e.code = 401;
  e.reason = "unauthorized";
  e.message = "本地工作区尚未初始化";
  return e;
}

zolvex::Result<model::User> RequireLocalPrincipal(const model::Workspace* row) {
  if (row == nullptr) return Fail(UninitialisedWorkspaceError());
  model::User user;
  // The workspace id doubles as the user id, so the owner found for "ws-1" is itself "ws-1".
  user.id = row->id;
  user.username = "local";
  user.display_name = row->name;
  user.role = "admin";
  user.status = "active";
  user.created_at = row->created_at;
  user.updated_at = row->updated_at;
  return user;
}

zolvex::Result<model::User> Service::LocalWorkspaceOwner() const {
  // A default-constructed Service has no port to ask.
  if (!repository_) return Fail(UninitialisedWorkspaceError());
  ZX_ASSIGN_OR_RETURN(model::Workspace row, repository_->DefaultWorkspace());
  return RequireLocalPrincipal(&row);
}

zolvex::Result<model::User> Service::WorkspaceOwner(std::string_view id) const {
  if (!repository_) return Fail(UninitialisedWorkspaceError());
  ZX_ASSIGN_OR_RETURN(model::Workspace row, repository_->Workspace(id));
  return RequireLocalPrincipal(&row);
}

namespace {

// Runs read on a free read connection, else on repo; both bound to ctx.
template <typename Read>
auto OnFreeReader(sqldb::ReaderPool* readers, const repository::Repository& repo,
                  const zolvex::Context& ctx, Read read) {
  if (readers != nullptr) {
    // The lease lives to the end of this block, which covers the whole read: the temporary
    // repository points at the leased connection and must not outlast it.
    if (auto lease = readers->TryLease()) {
      repository::Repository reader = repository::Repository::New(&lease->db(), repo.clock());
      return read(reader.WithContext(ctx));
    }
  }
  return read(repo.WithContext(ctx));
}

}  // namespace

zolvex::Result<model::User> Owners::LocalWorkspaceOwner(const zolvex::Context& ctx) const {
  ZX_RETURN_IF_ERROR(ctx.Err());
  // Two nulls lead to a read on repo_: no shared_ptr was given, or the one given holds no pool at
  // this moment.
  return OnFreeReader(readers_ != nullptr ? readers_->get() : nullptr, repo_, ctx,
                      [](const repository::Repository& bound) {
                        return Service(RepositoryWorkspaces(bound)).LocalWorkspaceOwner();
                      });
}

zolvex::Result<model::User> Owners::WorkspaceOwner(const zolvex::Context& ctx,
                                                   std::string_view workspace_id) const {
  ZX_RETURN_IF_ERROR(ctx.Err());
  return OnFreeReader(readers_ != nullptr ? readers_->get() : nullptr, repo_, ctx,
                      [&](const repository::Repository& bound) {
                        return Service(RepositoryWorkspaces(bound)).WorkspaceOwner(workspace_id);
                      });
}

zolvex::Result<model::User> KeptOwners::LocalWorkspaceOwner(const zolvex::Context& ctx) const {
  ZX_RETURN_IF_ERROR(ctx.Err());
  {
    // The lock is released before the database read, so a slow read does not hold up callers. Two
    // first callers may therefore both read the row.
    std::lock_guard lock(mu_);
    if (local_) return *local_;
  }
  auto read = owners_->LocalWorkspaceOwner(ctx);
  if (read) {
    std::lock_guard lock(mu_);
    local_ = *read;
  }
  return read;
}

zolvex::Result<model::User> KeptOwners::WorkspaceOwner(const zolvex::Context& ctx,
                                                       std::string_view workspace_id) const {
  ZX_RETURN_IF_ERROR(ctx.Err());
  {
    std::lock_guard lock(mu_);
    if (by_id_ && by_id_->first == workspace_id) return by_id_->second;
  }
  auto read = owners_->WorkspaceOwner(ctx, workspace_id);
  if (read) {
    std::lock_guard lock(mu_);
    // Filled once: after "ws-1" is kept, a read of "ws-2" is returned but does not displace it.
    // The id is copied because the view belongs to the caller.
    if (!by_id_) by_id_.emplace(std::string(workspace_id), *read);
  }
  return read;
}

}  // namespace zolvex::workspace
