// The operation session's project export: the canvas document and the
// media it refers to, written as a project archive into a private file in
// the data folder's "tmp", checked against the workspace's file limits and
// stored as a resource of the user under the operation's upload key, all
// inside the operation's transaction. The temporary file is closed and
// removed on every way out; files an interrupted run left there are swept
// when the workspace opens.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "agents/ops/error.h"
#include "app/app/operation_session.h"
#include "app/app/task_output_ports.h"
#include "app/app/workspace_platform.h"
#include "base/kernel/app_error.h"
#include "base/kernel/files.h"
#include "base/kernel/not_built.h"
#include "base/platform/runtime_policy.h"
#include "library/asset/body.h"
#include "library/asset/file_store.h"
#include "library/asset/service.h"
#include "library/resource/remote_import.h"
#include "store/repository/core/repository.h"
#include "store/repository/resources/resource_store.h"
#include "store/repository/resources/upload_quota.h"
#include "workbench/canvas/project_archive.h"

namespace zolvex::app {
namespace {

namespace fs = std::filesystem;

// Joined with the operation id to form the upload key, so operation "op7" has the key
// "project-export:op7". That key finds an earlier export of the same operation and also identifies
// its daily quota reservation.
constexpr char kExportUploadKeyPrefix[] = "project-export:";
// Used both to create the temporary file and to recognise it in the sweep. If the two sides
// disagreed, files left behind would stay in the folder.
constexpr char kExportFilePrefix[] = "project-export-";
constexpr char kExportFileSuffix[] = ".zip";
constexpr char kExportFileName[] = "Zolvex-project.zip";
constexpr int64_t kMiB = 1024 * 1024;
constexpr int64_t kGiB = 1024 * kMiB;

fs::path ExportTempDir(const fs::path& data_dir) { return data_dir / "tmp"; }

// The resource store over the session's repository and the data folder's
// files, with no quota or lifecycle: the export does its own checks.
std::unique_ptr<asset::Service> SessionResourceStore(repository::Repository* repo,
                                                     const fs::path& data_dir, const Clock* clock) {
  asset::ServiceOptions a;
  a.repo = repo;
  a.blobs = asset::FileStore::New(data_dir.string());
  a.local_storage = true;
  a.data_dir = data_dir.string();
  a.clock = clock;
  return std::make_unique<asset::Service>(std::move(a));
}

// The media of the archive: the user's ready resources on the session's
// repository, opened through the session's resource store.
class ProjectArchiveSources final : public canvas::ArchiveSource {
 public:
  ProjectArchiveSources(repository::Repository* repo, const asset::Service* store,
                        std::string user_id)
      : repo_(repo), store_(store), user_id_(std::move(user_id)) {}

  Result<canvas::ArchiveMedia> OpenArchiveMedia(const Context& ctx,
                                                std::string_view resource_id) const override {
    if (ctx.Done()) return Fail(ctx.Err().error());
    ZX_ASSIGN_OR_RETURN(model::Resource row, OwnedReadyResource(repo_, user_id_, resource_id));
    ZX_ASSIGN_OR_RETURN(asset::Service::Opened opened, store_->Open(user_id_, row.id));
    // The reader below is used after this call returns, so it shares ownership of the body, which
    // lives as long as a copy of the reader does.
    std::shared_ptr<asset::Body> body(std::move(opened.body));
    canvas::ArchiveMedia media;
    media.body = [body](char* buf, size_t cap) -> Result<size_t> {
      return body->Read(std::span<char>(buf, cap));
    };
    media.mime_type = row.mime_type;
    media.bytes = row.size;
    return media;
  }

 private:
  // Borrowed, like the store: both have to outlive this object. The export declares its store
  // before the sources, so it is destroyed after them.
  repository::Repository* repo_;
  const asset::Service* store_;
  std::string user_id_;
};

// The UTC date of t as year-month-day, the day the daily quota counts.
std::string UtcDay(TimePoint t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  // tm counts years from 1900 and months from 0, so tm_mon 2 prints as 03.
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// write may take fewer bytes than asked, so the loop drops what was taken and goes on: 10 bytes
// with 6 written leave 4 for the next round. A call interrupted by a signal is repeated; another
// error ends the loop with the earlier bytes still in the file.
Status WriteAllTo(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "写入工程包临时文件失败"));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

}  // namespace

// Goes by name and file kind and cannot tell a leftover from an archive being written, so it has
// to run before exports start on this folder. A missing folder or a file that cannot be removed is
// passed over without an error.
void SweepProjectExportLeftovers(const fs::path& data_dir) {
  // An empty folder would make the path a relative "tmp", and the sweep would then work in the
  // process's current directory.
  if (data_dir.empty()) return;
  std::error_code ec;
  fs::directory_iterator it(ExportTempDir(data_dir), ec);
  if (ec) return;
  for (const fs::directory_entry& entry : it) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kExportFilePrefix) || !name.ends_with(kExportFileSuffix)) continue;
    std::error_code kind_ec;
    // is_regular_file follows links, so a link to a regular file passes it; the second test leaves
    // such links in place.
    if (!entry.is_regular_file(kind_ec) || entry.is_symlink(kind_ec)) continue;
    std::error_code remove_ec;
    fs::remove(entry.path(), remove_ec);
  }
}

Result<model::Resource> OperationProjectPorts::ExportZadavuProjectArchive(
    const Context& ctx, std::string_view user_id, std::string_view operation_id,
    std::string_view document) {
  if (!session_.InTransaction()) {
    return Fail(ops::MakeError(ops::kPreconditionFailed, "export_transaction_required",
                               "工程导出需要业务事务"));
  }
  const std::string key = kExportUploadKeyPrefix + std::string(operation_id);
  // A repeat with the same operation id returns the stored archive without writing it again. A
  // resource under that key in another state is refused as in progress, and only a not-found error
  // lets the export go on.
  auto existing = repository::ResourceByUploadKey(session_.repo(), user_id, key);
  if (existing) {
    if (existing->status == "ready") return *existing;
    return Fail(resource::UploadInProgress());
  }
  if (!existing.error().Is(repository::kErrNotFound)) return Fail(existing.error());

  const fs::path data_dir = session_.parts().data_dir;
  if (data_dir.empty()) return Fail(WorkspaceNotInitialized());
  const fs::path dir = ExportTempDir(data_dir);
  ZX_RETURN_IF_ERROR(MakePrivateDir(dir));
  std::string path =
      (dir / (std::string(kExportFilePrefix) + "XXXXXX" + kExportFileSuffix)).string();
  // mkstemps needs the six X's right before the suffix, whose length it is given: 4 for ".zip",
  // without the terminating zero. It writes the chosen name back into path, so path is copied for
  // removal only after this call.
  const int fd = ::mkstemps(path.data(), static_cast<int>(sizeof(kExportFileSuffix) - 1));
  if (fd < 0) return Fail(Error::FromErrno(errno, "创建工程包临时文件失败"));
  // Declared first, so it runs last: the file is closed (by the body) and
  // then removed, however the call ends.
  struct RemoveFile {
    std::string path;
    ~RemoveFile() {
      std::error_code ec;
      fs::remove(path, ec);
    }
  } remove_file{path};
  (void)::fchmod(fd, 0600);
  auto body = std::make_unique<asset::FileBody>(fd);

  std::unique_ptr<asset::Service> store =
      SessionResourceStore(&session_.repo(), data_dir, &session_.clock());
  const ProjectArchiveSources sources(&session_.repo(), store.get(), std::string(user_id));
  Status written = canvas::WriteProjectArchive(
      ctx, [fd](std::string_view bytes) { return WriteAllTo(fd, bytes); }, document, sources,
      session_.clock().Now());
  if (!written) {
    return Fail(ops::MakeError(ops::kPreconditionFailed, "project_export_source_unavailable",
                               written.error().Text()));
  }
  if (ctx.Done()) return Fail(ctx.Err().error());

  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(Error::FromErrno(errno, "读取工程包大小失败"));
  const int64_t size = static_cast<int64_t>(st.st_size);
  ZX_ASSIGN_OR_RETURN(platform::RuntimePolicySetting policy,
                      WorkspaceRuntimePolicy(session_.repo(), session_.parts().local_mode));
  const platform::RuntimeResourcePolicy& limits = policy.resource;
  // The limit itself is allowed: 100 MB lets 104857600 bytes through and refuses one more. An
  // empty file takes the same refusal.
  if (size <= 0 || size > static_cast<int64_t>(limits.generated_file_mb) * kMiB) {
    AppError too_large =
        NewAppError(400, fmt::format("工程包不能超过 {}MB", limits.generated_file_mb));
    too_large.reason = "invalid_argument";
    return Fail(too_large);
  }
  ZX_ASSIGN_OR_RETURN(int64_t stored, repository::UserStoredFileBytes(session_.repo(), user_id));
  // Here reaching the limit is already refused: with 1 GB, 1073741823 stored bytes and an archive
  // of 1 byte add up to exactly the limit and fail.
  if (stored + size >= static_cast<int64_t>(limits.stored_file_gb) * kGiB) {
    return Fail(QuotaExceeded("工程包超过工作区存储额度"));
  }
  const std::string day = UtcDay(session_.clock().Now());
  // Comes after the size and storage checks because it records the bytes against the day; an
  // archive those checks refuse takes nothing from the daily allowance.
  Status reserved =
      repository::ReserveIdentifiedDailyUpload(session_.repo(), user_id, day, key, size,
                                               static_cast<int64_t>(limits.daily_upload_mb) * kMiB);
  if (!reserved) {
    if (reserved.error().Is(repository::kErrDailyUploadLimitExceeded)) {
      return Fail(QuotaExceeded("工程包超过今日保存额度"));
    }
    return Fail(reserved.error());
  }

  // The writes left the descriptor's offset at the end, and the body reads through the same
  // descriptor. Without the rewind the store would find no bytes to read although facts.size
  // announces the full archive.
  ZX_RETURN_IF_ERROR(body->Rewind());
  asset::MediaFacts facts;
  facts.kind = "file";
  facts.file_name = kExportFileName;
  facts.media_type = "application/zip";
  facts.size = size;
  asset::StoreOutcome out = store->Store(user_id, facts, body.get(), key);
  if (out.error) return Fail(*out.error);
  if (!out.resource) return Fail(Error::New("工程包未保存"));
  return *out.resource;
}

}  // namespace zolvex::app
