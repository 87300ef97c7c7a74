// The open workspace and its owner. The desktop program works in one local
// workspace at a time; requests act on behalf of that workspace's owner, a
// principal made from the workspace row itself (there is no user table).
//
// Context and the free functions are plain values; Service holds only its
// repository port and is as thread-safe as that port.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/kernel/app_error.h"
#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "store/model/workspace_records.h"

namespace zolvex::repository {
class Repository;
}

namespace zolvex::sqldb {
class ReaderPool;
}

namespace zolvex::workspace {

// The open workspace: its id ("id") and its data folder ("dataDir").
struct Context {
  std::string id;
  std::string data_dir;

  // Fails when the id or the data folder is blank.
  Status Validate() const;
};

// Where the workspace rows come from. A missing row is the port's own
// error (the store's not-found), passed on unchanged.
class Repository {
 public:
  virtual ~Repository() = default;
  // The workspace row created first.
  virtual zolvex::Result<model::Workspace> DefaultWorkspace() = 0;
  virtual zolvex::Result<model::Workspace> Workspace(std::string_view id) = 0;
};

// The port over the workspace database. The repository must outlive it.
std::shared_ptr<Repository> RepositoryWorkspaces(const repository::Repository& repo);

// 401 "unauthorized", "本地工作区尚未初始化".
AppError UninitialisedWorkspaceError();

// The owner principal of a workspace row; without a row the
// uninitialised-workspace error.
zolvex::Result<model::User> RequireLocalPrincipal(const model::Workspace* row);

class Service {
 public:
  Service() = default;
  explicit Service(std::shared_ptr<Repository> repository) : repository_(std::move(repository)) {}

  // The owner of the workspace created first.
  zolvex::Result<model::User> LocalWorkspaceOwner() const;
  // The owner of the workspace with this id.
  zolvex::Result<model::User> WorkspaceOwner(std::string_view id) const;

 private:
  std::shared_ptr<Repository> repository_;
};

// The owners of the workspaces of one database, each read bound to its
// caller's context: a context that has ended answers its own error and
// reads nothing. The repository must outlive it; as thread-safe as the
// repository.
class Owners {
 public:
  // With read connections, the owner's row (read by every request) is read
  // on a free one, so requests do not queue for the writer to learn who
  // they act for; without one free, on repo.
  // `readers`, when given, is read at each call and must outlive this.
  explicit Owners(const repository::Repository& repo,
                  const std::shared_ptr<sqldb::ReaderPool>* readers = nullptr)
      : repo_(repo), readers_(readers) {}
  zolvex::Result<model::User> LocalWorkspaceOwner(const zolvex::Context& ctx) const;
  zolvex::Result<model::User> WorkspaceOwner(const zolvex::Context& ctx,
                                             std::string_view workspace_id) const;

 private:
  const repository::Repository& repo_;
  const std::shared_ptr<sqldb::ReaderPool>* readers_;
};

// The owners every request asks for, each read from its row once. The
// program writes a workspace row only while it opens the workspace, before
// any request is served, and never changes it afterwards, so the principal
// made from the row stays what it was when first read. A read that fails
// (no row yet, a closed database, an ended context) is not kept: the next
// call reads again. Safe from any thread; `owners` must outlive it.
class KeptOwners {
 public:
  explicit KeptOwners(const Owners* owners) : owners_(owners) {}
  zolvex::Result<model::User> LocalWorkspaceOwner(const zolvex::Context& ctx) const;
  zolvex::Result<model::User> WorkspaceOwner(const zolvex::Context& ctx,
                                             std::string_view workspace_id) const;

 private:
  const Owners* owners_;
  mutable std::mutex mu_;
  mutable std::optional<model::User> local_;
  // The one workspace a program works in; another id is read each time.
  mutable std::optional<std::pair<std::string, model::User>> by_id_;
};

}  // namespace zolvex::workspace
