// The page's reference media storage: the settings, their test and
// uploads of workspace resources. The storage work is referencestorage's;
// the shell adds the exclusion against a move and against each other,
// the readiness checks, a private folder per upload, the time limits, the
// cancellation when the window closes and the progress record the page
// polls.
#include <stdlib.h>

#include <filesystem>
#include <set>

#include "base/kernel/files.h"
#include "desktop/desktopshell/clock_limit.h"
#include "desktop/desktopshell/desktop_app.h"
#include "media/referencestorage/upload.h"
#include "system/outbound/resumable.h"

namespace zolvex::desktopshell {
namespace {

namespace fs = std::filesystem;
namespace rs = referencestorage;

constexpr auto kTestLimit = std::chrono::seconds(60);
// Covers a whole batch, not each file: one `ClockLimit` spans the loop in `UploadReferenceMedia`.
constexpr auto kUploadLimit = std::chrono::minutes(10);
constexpr size_t kMaxReferences = 20;

int64_t UnixMillis(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Puts the user's sentence before the cause's text and passes the cause along as the identity of
// the new error.
Error Numbered(std::string text, const Error& cause) {
  return Error::WithIdentity(Error::New(std::move(text) + cause.Text()), cause);
}

}  // namespace

Result<rs::PublicConfig> DesktopApp::ReferenceStorageSettings() {
  ZX_ASSIGN_OR_RETURN(rs::Config config, rs::Load(data_dir()));
  return rs::Public(config);
}

Result<rs::PublicConfig> DesktopApp::SaveReferenceStorage(rs::Config config) {
  // The lock is tried, not waited for, so the page gets an answer at once instead of hanging for
  // the length of a move or an upload.
  std::unique_lock ml(migration_mu_, std::try_to_lock);
  if (!ml.owns_lock()) return Fail("工作区正在迁移，请稍后保存");
  return rs::Save(data_dir(), std::move(config));
}

// Shares `migration_mu_` with saving and uploading, so the settings cannot be saved through the
// shell while they are being tested. `mu_` is held only for short reads and writes, not during the
// check itself.
Status DesktopApp::TestReferenceStorage() {
  std::unique_lock ml(migration_mu_, std::try_to_lock);
  if (!ml.owns_lock()) return Fail("工作区正在迁移或上传，请稍后测试");
  std::string dir;
  {
    std::shared_lock lock(mu_);
    if (closing_) return Fail("工作区正在关闭");
    dir = o_.data_dir;
  }
  ZX_ASSIGN_OR_RETURN(rs::Config config, rs::Load(dir));
  fs::path temp = fs::path(dir) / "cache" / "tmp";
  if (!MakeDirs(temp, 0700)) return Fail("无法创建存储测试文件，请检查本地磁盘");

  ClockLimit limit(Context::Background(), *o_.clock, kTestLimit);
  const Context& ctx = limit.ctx();
  {
    std::unique_lock lock(mu_);
    // The slot lets another thread cancel the running check. It holds its own copy of the context,
    // so it does not depend on this function's reference.
    migration_cancel_ = [ctx] { ctx.Cancel(); };
    // Closing may have begun after the first test of `closing_` and found no cancel function to
    // call. Testing again under the lock that publishes the slot closes that gap.
    if (closing_) ctx.Cancel();
  }
  Status checked = rs::Check(ctx, temp, config);
  {
    std::unique_lock lock(mu_);
    migration_cancel_ = nullptr;
  }
  return checked;
}

Result<std::map<std::string, std::string>> DesktopApp::UploadReferenceMedia(
    const std::vector<std::string>& ids) {
  // Repeated ids count towards the limit of 20, although each is uploaded only once.
  if (ids.empty() || ids.size() > kMaxReferences) return Fail("参考素材数量无效");
  std::unique_lock ml(migration_mu_, std::try_to_lock);
  if (!ml.owns_lock()) return Fail("工作区正在迁移或上传，请稍后重试");
  std::string dir;
  // The shared pointer keeps the runtime alive for the copies below, even if the shell lets go of
  // it meanwhile.
  std::shared_ptr<bootstrap::DesktopRuntime> rt = runtime();
  {
    std::shared_lock lock(mu_);
    if (!rt || closing_) return Fail("工作区尚未就绪");
    dir = o_.data_dir;
  }
  ZX_ASSIGN_OR_RETURN(rs::Config config, rs::Load(dir));
  fs::path temp = fs::path(dir) / "cache" / "tmp";
  ZX_RETURN_IF_ERROR(MakeDirs(temp, 0700));
  // `mkdtemp` replaces the X characters in place, so this must be a writable string; afterwards it
  // holds the real folder name.
  std::string tmpl = (temp / "reference-upload-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return Fail(Error::Errno("create folder in " + temp.string()));
  }
  // Destroyed in reverse order: the progress and the cancel slot are
  // cleared, the context ends, then the folder goes, then the lock.
  struct RemoveFolder {
    std::string path;
    ~RemoveFolder() {
      // The error code overload keeps a failed removal from throwing out of the destructor.
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } folder{tmpl};
  ClockLimit limit(Context::Background(), *o_.clock, kUploadLimit);
  const Context& ctx = limit.ctx();
  {
    std::unique_lock lock(mu_);
    migration_cancel_ = [ctx] { ctx.Cancel(); };
    if (closing_) ctx.Cancel();
  }
  struct ClearSlot {
    DesktopApp* app;
    ~ClearSlot() {
      std::unique_lock lock(app->mu_);
      app->reference_upload_progress_ = {};
      app->migration_cancel_ = nullptr;
    }
  } clear{this};

  std::map<std::string, std::string> addresses;
  for (size_t i = 0; i < ids.size(); ++i) {
    const std::string& id = ids[i];
    // A repeated id is skipped but keeps its position: for the ids a, a, b the last is labelled
    // number 3 and only two uploads run.
    if (addresses.contains(id)) continue;
    const int number = static_cast<int>(i) + 1;
    const std::string label = "参考素材 " + std::to_string(number);
    const int64_t started = UnixMillis(o_.clock->Now());
    {
      std::unique_lock lock(mu_);
      reference_upload_progress_ = {label, "preparing", 0, 0, 0, started, started};
    }
    // The copy is named by its index, so an id need not be usable as a file name.
    fs::path copy = fs::path(folder.path) / std::to_string(i);
    if (auto copied = rt->CopyOwnedResourceTo(id, copy.string()); !copied) {
      return Fail(Numbered("参考素材 " + std::to_string(number) + " 读取失败：", copied.error()));
    }
    auto rate = std::make_shared<outbound::ProgressRate>();
    // Holds `ctx` by reference, so it may run only while this call does. The rate is shared so
    // that copies of the callback feed one measurement.
    rs::Progress observe = [this, &ctx, label, started, rate](int64_t loaded, int64_t total,
                                                              std::string_view phase) {
      std::unique_lock lock(mu_);
      // Once the context has ended, a late report must not touch the record.
      if (ctx.Done()) return;
      model::TaskReferenceProgress& p = reference_upload_progress_;
      // The label and start time identify the file this callback belongs to; a report for an
      // earlier file is dropped instead of overwriting the current one.
      if (p.label != label || p.started_at != started) return;
      TimePoint now = o_.clock->Now();
      rate->Observe(now, loaded);
      p.loaded_bytes = loaded;
      p.total_bytes = total;
      p.phase = std::string(phase);
      p.updated_at = UnixMillis(now);
      p.bytes_per_second = rate->Rate(now, loaded);
    };
    auto uploaded = rs::Upload(ctx, copy, std::span<const rs::Progress>(&observe, 1), config);
    // The first failure ends the batch, and addresses already obtained are not returned.
    if (!uploaded) {
      return Fail(Numbered("参考素材 " + std::to_string(number) + " 上传失败：", uploaded.error()));
    }
    addresses[id] = *uploaded;
  }
  return addresses;
}

// Returns a copy taken under the lock, so the page sees a consistent record; between uploads it is
// the blank one left by `ClearSlot`.
model::TaskReferenceProgress DesktopApp::ReferenceUploadStatus() {
  std::shared_lock lock(mu_);
  return reference_upload_progress_;
}

}  // namespace zolvex::desktopshell
