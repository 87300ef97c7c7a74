/*
 * Rewrites a workspace database from the older storage layout in place, behind a verified backup.
 * MigrateLegacyStorage checks the marker, copies the database and has VerifyBackup read the copy
 * back; then one transaction passes the tasks through MigrateTask and the assets and canvas
 * projects through MigratePayloads, both of which use MigrateInlineMedia for embedded media. Only
 * rows reported as changed are saved and counted. After the commit come the vacuum and, last, the
 * marker, so the marker stands for a run that got through all the steps.
 */
#include "library/resource/storage_migration.h"

#include <sys/stat.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "base/kernel/files.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/kernel/time_text.h"
#include "store/model/resource_records.h"
#include "store/model/task_records.h"
#include "store/repository/canvas/canvas_store.h"
#include "store/repository/resources/asset_store.h"
#include "store/repository/tasks/task_completion.h"
#include "store/sqldb/db.h"
#include "store/sqldb/query.h"

namespace zolvex::resource {

namespace {

using repository::Repository;

// "<prefix><cause>" whose chain still reaches the cause.
Error MigrationError(std::string prefix, const Error& cause) {
  return Error::WithIdentity(Error::New(std::move(prefix) + cause.Text()), cause);
}

// A plain substring test that spares rows without media the JSON decoding. It can also hit
// ordinary text containing "data:"; such a row just goes through the media function as well.
bool HoldsInlineMedia(std::string_view text) {
  return text.find("data:") != std::string_view::npos;
}

// The messages of one inline-media rewrite. Writing a decoded value back
// cannot fail with our writer, so there is no third one.
struct MediaTexts {
  std::string decode, migrate;
};

// When text holds inline media: decodes it as an object, hands it to the
// media function and puts its result back in the writer's form. Whether the
// text changed.
Result<bool> MigrateInlineMedia(const Repository& repo, const StorageMigrationFunctions& functions,
                                std::string_view user_id, std::string& text,
                                const MediaTexts& texts) {
  if (!HoldsInlineMedia(text)) return false;
  auto decoded = ParseJsonObject(text);
  if (!decoded) return Fail(MigrationError(texts.decode, decoded.error()));
  auto migrated = functions.media(repo, user_id, std::move(*decoded));
  if (!migrated) return Fail(MigrationError(texts.migrate, migrated.error()));
  // Once the media function has run, the text counts as changed without being compared with the
  // old one.
  text = WriteCanonicalJson(*migrated);
  return true;
}

// Changes the task in memory and tells the caller whether to save it. The order matters: inline
// media is replaced first, then secrets are sealed, and the public form is taken from the sealed
// text.
Result<bool> MigrateTask(const Repository& repo, const StorageMigrationFunctions& functions,
                         model::Task& task) {
  const std::string& id = task.id;
  ZX_ASSIGN_OR_RETURN(bool input_media,
                      MigrateInlineMedia(repo, functions, task.user_id, task.input_json,
                                         {"解析任务 " + id + " 的旧输入失败：",
                                          "迁移任务 " + id + " 的旧输入媒体失败："}));
  ZX_ASSIGN_OR_RETURN(bool result_media,
                      MigrateInlineMedia(repo, functions, task.user_id, task.result_json,
                                         {"解析任务 " + id + " 的旧结果失败：",
                                          "迁移任务 " + id + " 的旧结果媒体失败："}));
  bool changed = input_media || result_media;
  if (!Trim(task.input_json).empty()) {
    auto input = ParseJson(task.input_json);
    if (!input) {
      return Fail(MigrationError("解析任务 " + id + " 的输入以执行密钥保护失败：", input.error()));
    }
    if (Status st = functions.protect(*input); !st) {
      return Fail(MigrationError("保护任务 " + id + " 的输入密钥失败：", st.error()));
    }
    std::string encoded = WriteCanonicalJson(*input);
    // Also true when nothing was sealed but the stored text differs from the form
    // WriteCanonicalJson gives.
    if (encoded != task.input_json) {
      task.input_json = std::move(encoded);
      changed = true;
    }
  }
  if (task.status == model::kTaskStatusSucceeded) {
    std::string public_form = functions.public_input(task.input_json);
    if (public_form != task.input_json) {
      task.input_json = std::move(public_form);
      changed = true;
    }
  }
  return changed;
}

// Rewrites the payload of every asset or canvas project row holding inline
// media; the number saved.
template <sqldb::Record T>
Result<int> MigratePayloads(const Repository& repo, const StorageMigrationFunctions& functions,
                            Result<std::vector<T>> loaded, std::string_view what) {
  // The rows arrive as a Result so callers can pass the query straight in; a failed load ends
  // here, before any row is touched.
  ZX_ASSIGN_OR_RETURN(std::vector<T> rows, std::move(loaded));
  int saved = 0;
  for (T& row : rows) {
    const std::string subject = std::string(what) + " " + row.id;
    ZX_ASSIGN_OR_RETURN(bool changed,
                        MigrateInlineMedia(repo, functions, row.user_id, row.payload_json,
                                           {"解析" + subject + " 的旧载荷失败：",
                                            "迁移" + subject + " 的旧媒体失败："}));
    if (!changed) continue;
    ZX_RETURN_IF_ERROR(repository::Save(repo, row));
    ++saved;
  }
  return saved;
}

// A SQLite URI naming the file read-only, so reading the backup back can
// neither create nor change it.
std::string ReadOnlyURI(const std::filesystem::path& path) {
  std::string uri = "file:";
  for (char c : path.string()) {
    // These would end or alter the path in a URI: "a?b#1.db" becomes "a%3Fb%231.db". '%' is
    // escaped too, or a literal "%41" in a name would be read as "A".
    if (c == '%' || c == '?' || c == '#') {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(c));
      uri += buf;
    } else {
      uri += c;
    }
  }
  return uri + "?mode=ro";
}

Result<int64_t> CountRows(sqldb::Conn& conn, std::string_view table) {
  // A table name cannot be bound as a parameter, so it is quoted into the text.
  ZX_ASSIGN_OR_RETURN(auto v, conn.QueryValue("SELECT COUNT(*) FROM " + sqldb::QuoteIdent(table)));
  return v ? v->AsInt() : 0;
}

// The backup must be a sound database holding every row the migration may
// touch before the first change is made.
Status VerifyBackup(const Repository& repo, const std::filesystem::path& backup) {
  sqldb::OpenOptions options;
  // Without URI handling the "file:" prefix and "?mode=ro" would be taken as part of a file name.
  options.uri = true;
  options.create = false;
  ZX_ASSIGN_OR_RETURN(std::unique_ptr<sqldb::Db> copy,
                      sqldb::Db::Open(ReadOnlyURI(backup), options));
  // SQLite answers with a single "ok" row when it finds no damage, and with descriptions
  // otherwise.
  ZX_ASSIGN_OR_RETURN(auto check, copy->QueryValue("PRAGMA integrity_check"));
  if (!check || check->AsText() != "ok") {
    return Fail(Error::New("备份文件完整性检查未通过"));
  }
  for (const sqldb::TableDef* table : {&model::Task::Table(), &model::Asset::Table(),
                                       &model::ZadavuProject::Table(), &model::TaskLog::Table()}) {
    // The live count is taken after the copy was made, so a row added in between makes the two
    // differ and stops the run.
    ZX_ASSIGN_OR_RETURN(int64_t live, CountRows(repo.conn(), table->name()));
    ZX_ASSIGN_OR_RETURN(int64_t copied, CountRows(*copy, table->name()));
    if (live != copied) {
      return Fail(Error::New("备份文件与数据库的 " + std::string(table->name()) + " 行数不一致"));
    }
  }
  return Ok();
}

}  // namespace

std::string StorageBackupFileName(TimePoint at) {
  std::time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(at));
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  return std::string(kStorageBackupPrefix) + stamp + ".db";
}

Status MigrateLegacyStorage(const Repository& repo, const std::filesystem::path& data_dir,
                            const StorageMigrationFunctions& functions,
                            StorageMigrationSummary& summary) {
  // Clears whatever an earlier call left, also when the marker ends the run at once.
  summary = {};
  const std::filesystem::path marker = data_dir / kStorageMigrationMarker;
  struct stat st {};
  if (::stat(marker.c_str(), &st) == 0) return Ok();
  // Without any one of them the run would leave old forms behind (secrets
  // unsealed, above all) and still write the marker.
  if (!functions.media || !functions.protect || !functions.public_input) {
    return Fail(kErrStorageMigrationFunctions);
  }

  const std::filesystem::path backups = data_dir / "backups";
  ZX_RETURN_IF_ERROR(MakeDirs(backups, 0750));
  const std::filesystem::path backup = backups / StorageBackupFileName(repo.Now());
  if (Status made = repo.BackupSQLite(backup.string()); !made) {
    return Fail(MigrationError("备份数据库失败：", made.error()));
  }
  // Set before the check, so the caller can find the file even when verification fails.
  summary.backup = backup.string();
  if (Status verified = VerifyBackup(repo, backup); !verified) {
    return Fail(MigrationError("备份数据库失败：", verified.error()));
  }

  // Counts gather here and reach `summary` only after the commit; a rollback would otherwise leave
  // numbers for rows never kept.
  StorageMigrationSummary counted;
  // The steps inside work through `tx`, so an error returned from one of them undoes the earlier
  // ones too.
  ZX_RETURN_IF_ERROR(repo.Transaction([&](const Repository& tx) -> Status {
    ZX_ASSIGN_OR_RETURN(std::vector<model::Task> tasks, repository::AllTasks(tx));
    for (model::Task& task : tasks) {
      ZX_ASSIGN_OR_RETURN(bool changed, MigrateTask(tx, functions, task));
      if (!changed) continue;
      ZX_RETURN_IF_ERROR(repository::Save(tx, task));
      ++counted.tasks;
    }
    ZX_ASSIGN_OR_RETURN(counted.assets,
                        MigratePayloads(tx, functions, repository::AllAssets(tx), "素材"));
    ZX_ASSIGN_OR_RETURN(
        counted.projects,
        MigratePayloads(tx, functions, repository::AllZadavuProjects(tx), "画布项目"));
    return repository::CleanupDuplicateTaskPayloads(tx);
  }));
  summary.tasks = counted.tasks;
  summary.assets = counted.assets;
  summary.projects = counted.projects;

  // SQLite refuses VACUUM inside a transaction, so it follows the commit. If it or the marker
  // write fails, the migrated rows stay, and the next run makes a backup and goes over them again.
  ZX_RETURN_IF_ERROR(repo.Vacuum());
  AtomicWriteOptions marker_options;
  marker_options.mode = 0640;
  // The marker's presence is what stops later runs; the time written inside is not read here.
  return WriteFileAtomic(marker, FormatRfc3339(repo.Now()), marker_options);
}

}  // namespace zolvex::resource
