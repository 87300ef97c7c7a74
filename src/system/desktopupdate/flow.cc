// The page's check and download: the feed says whether a newer version
// exists; the download brings the smallest thing that gets there into a
// fresh staging folder, a delta from the running version when the
// installation is its base, else the full archive.
#include <fmt/format.h>

#include "system/desktopupdate/delta_patch.h"
#include "system/desktopupdate/engine.h"
#include "system/desktopupdate/errors.h"

namespace zolvex::desktopupdate {

namespace {

// Runs the two operations that lead up to an install. A check fetches the feed, compares versions
// and leaves its offer in verified_; a download works from that offer without fetching the feed
// again and leaves the archive in staged_, so a check has to come first. Both take the engine's
// operation slot before anything else. mu_ guards verified_, staged_ and failed_ and is released
// before network or disk work and before Set or Snapshot.
constexpr char kUnsupportedSystemText[] = "当前系统不支持自动更新。";
constexpr char kBadVersionText[] = "更新版本号无效。";
constexpr char kStagingFailedText[] = "无法准备下载目录。";

// Frees the operation slot on every way out.
class OperationSlot {
 public:
  // Create it only after Begin has succeeded; after a refused Begin its destructor would end the
  // operation that holds the slot.
  explicit OperationSlot(Engine& engine) : engine_(engine) {}
  ~OperationSlot() { engine_.End(); }
  // A copy would call End a second time for the same operation.
  OperationSlot(const OperationSlot&) = delete;
  OperationSlot& operator=(const OperationSlot&) = delete;

 private:
  Engine& engine_;
};

}  // namespace

// Returns a copy, so the caller can go on using it after the lock is released.
std::optional<StagedUpdate> Engine::staged() const {
  std::lock_guard lock(mu_);
  return staged_;
}

// No result is not a failure: it means the full archive is used. A delta needs an entry for the
// running version with at least one address, and an installation that can be located and has a
// container for this platform.
std::optional<DeltaChoice> Engine::CandidateDelta(const PlatformArtifact& artifact) const {
  auto it = artifact.deltas.find(current_version_);
  if (it == artifact.deltas.end() || it->second.CandidateURLs().empty()) return std::nullopt;
  auto target = locate_();
  if (!target) return std::nullopt;
  if (!TargetInstallContainer(target->path, platform_)) return std::nullopt;
  return DeltaChoice{it->second, *target};
}

OperationResult Engine::CheckForUpdate(const Context& ctx) {
  if (auto busy = Begin("check"); !busy) return {Snapshot(), busy.error()};
  OperationSlot slot(*this);
  if (!enabled_) {
    Set([](UpdateState& s) {
      s.status = "disabled";
      // Keeps a more exact reason set earlier, such as an invalid setting.
      if (s.error.empty()) s.error = kErrUpdatesDisabled.Text();
    });
    return {Snapshot(), kErrUpdatesDisabled};
  }
  if (platform_.empty()) return {FailedWithText(kUnsupportedSystemText), kErrUnsupported};
  Set([](UpdateState& s) {
    s.status = "checking";
    s.error.clear();
  });

  auto feed = FetchFeed(ctx);
  if (!feed) {
    Logf(
        fmt::format("check failed route={}: {}", Route(feed_url_), FailureCauseText(feed.error())));
    return {Failed(feed.error()), WrapPublic(feed.error())};
  }
  const Payload& payload = feed->payload;
  // The running version is on the left: "0.4.0+614a0363" compares as v0.4.0, so a feed at v1.1.0
  // gives -1 and goes on to be offered.
  auto order = CompareStable(ComparableRunningVersion(current_version_), payload.version);
  if (!order) return {FailedWithText(kBadVersionText), order.error()};
  // A feed older than the running version is reported as an error, so an update never goes
  // backwards.
  if (*order > 0) return {FailedWithText(kErrNotNewer.Text()), kErrNotNewer};
  if (*order == 0) {
    {
      std::lock_guard lock(mu_);
      verified_.reset();  // a staged update stays installable
    }
    Set([&](UpdateState& s) {
      s.status = "idle";
      s.latest_version = payload.version;
      s.release_notes = payload.notes;
      s.downloaded_bytes = 0;
      s.total_bytes = 0;
      s.error.clear();
    });
    return {Snapshot(), std::nullopt};
  }
  std::optional<FailedUpdate> failed;
  {
    std::lock_guard lock(mu_);
    failed = failed_;
  }
  if (failed) {
    auto against = CompareStable(payload.version, failed->version);
    if (against && *against == 0) {
      // The version whose install was switched back is not offered again;
      // the page keeps saying why until the feed offers a newer one.
      {
        std::lock_guard lock(mu_);
        // Without an offer a download press ends in kErrNoUpdate, so the failed version cannot be
        // fetched again.
        verified_.reset();
      }
      Logf("check skipped version=" + payload.version + ": its install failed before");
      Set([&](UpdateState& s) {
        s.status = "error";
        s.error = FailedUpdateText(*failed);
        s.latest_version.clear();
        s.release_notes.clear();
        s.downloaded_bytes = 0;
        s.total_bytes = 0;
      });
      // The check itself succeeded, so no error is returned although the status shown is "error".
      return {Snapshot(), std::nullopt};
    }
    // With a failed v1.2.0, a feed at v1.3.0 clears the record on disk and in memory. A feed at
    // v1.1.0 leaves it in place and can still be offered.
    if (against && *against > 0) {
      ForgetFailedUpdate(data_dir_);
      std::lock_guard lock(mu_);
      failed_.reset();
    }
  }
  auto artifact = SelectPlatformArtifact(payload, platform_, hosts_);
  if (!artifact) return {Failed(artifact.error()), WrapPublic(artifact.error())};
  {
    std::lock_guard lock(mu_);
    // The new offer and the dropped archive change under one lock, so no reader sees an archive
    // from before beside the new offer. Even the same version has to be downloaded again after
    // this.
    verified_ = VerifiedUpdate{payload, *artifact, platform_};
    staged_.reset();
  }
  auto delta = CandidateDelta(*artifact);
  // Only the expected size: the download chooses again and may fall back to the full archive.
  const int64_t size = delta ? delta->delta.size : artifact->size;
  Set([&](UpdateState& s) {
    s.status = "available";
    s.latest_version = payload.version;
    s.release_notes = payload.notes;
    s.downloaded_bytes = 0;
    s.total_bytes = size;
    s.error.clear();
  });
  return {Snapshot(), std::nullopt};
}

OperationResult Engine::DownloadUpdate(const Context& ctx) {
  if (auto busy = Begin("download"); !busy) return {Snapshot(), busy.error()};
  OperationSlot slot(*this);
  if (!enabled_) return {Snapshot(), kErrUpdatesDisabled};
  std::optional<VerifiedUpdate> verified;
  bool downloaded = false;
  {
    std::lock_guard lock(mu_);
    // Works on a copy from here on; version and full refer into it, so they stay valid while the
    // lock is free during the transfer.
    verified = verified_;
    downloaded = verified && staged_ && staged_->version == verified->payload.version &&
                 state_.status == "ready";
  }
  if (!verified) return {FailedWithText(kErrNoUpdate.Text()), kErrNoUpdate};
  const std::string& version = verified->payload.version;
  // A second press that came before the page showed the first one's end
  // finds this version downloaded: it is not fetched again.
  if (downloaded) {
    Logf("download skipped version=" + version + ": already downloaded");
    return {Snapshot(), std::nullopt};
  }
  const PlatformArtifact& full = verified->artifact;
  auto delta = CandidateDelta(full);
  Set([&](UpdateState& s) {
    s.install_prepared = false;
    s.status = "downloading";
    s.latest_version = version;
    s.release_notes = verified->payload.notes;
    s.downloaded_bytes = 0;
    s.total_bytes = delta ? delta->delta.size : full.size;
    s.error.clear();
  });
  auto staging = PrepareStaging(version);
  if (!staging) return {FailedWithText(kStagingFailedText), staging.error()};

  // Stores the archive before the status turns "ready", so whoever sees that status finds it in
  // staged_. The sizes are those of what was really fetched, delta or full.
  auto ready = [&](fs::path archive, const PlatformArtifact& artifact, bool is_delta) {
    {
      std::lock_guard lock(mu_);
      staged_ = StagedUpdate{
          version, verified->payload.notes, std::move(archive), verified->platform, artifact,
          is_delta};
    }
    Set([&](UpdateState& s) {
      s.status = "ready";
      s.downloaded_bytes = artifact.size;
      s.total_bytes = artifact.size;
      s.reconnecting = false;
      s.error.clear();
    });
    return OperationResult{Snapshot(), std::nullopt};
  };

  if (delta) {
    const fs::path path = *staging / "update.delta.zip";
    const PlatformArtifact as_artifact = delta->delta.ToPlatformArtifact();
    Status got = DownloadArchive(ctx, path, as_artifact);
    if (got) {
      // Runs only on a complete download. A delta that does not fit the installation then takes
      // the same fallback as one that failed to arrive.
      got = VerifyDeltaAgainstTarget(ctx, path, delta->target.path, verified->platform,
                                     current_version_, version);
    }
    if (got) return ready(path, as_artifact, true);
    std::error_code ec;
    fs::remove(path, ec);
    // Checked before the fallback, since a canceled delta would otherwise start the larger full
    // download.
    if (ctx.Done()) {
      fs::remove_all(*staging, ec);
      Logf(fmt::format("delta download canceled: {}", FailureCauseText(got.error())));
      return {Failed(got.error()), WrapPublic(got.error())};
    }
    Logf(fmt::format("delta update fallback from={} to={}: {}", current_version_, version,
                     FailureCauseText(got.error())));
    // Progress starts over against the full size; the delta's bytes do not count towards it.
    Set([&](UpdateState& s) {
      s.downloaded_bytes = 0;
      s.total_bytes = full.size;
      s.reconnecting = false;
    });
  }

  const fs::path archive = *staging / "update.zip";
  Status got = DownloadArchive(ctx, archive, full);
  if (!got) {
    std::error_code ec;
    // Removes the whole staging folder but does not touch verified_ here.
    fs::remove_all(*staging, ec);
    Logf(fmt::format("download failed: {}", FailureCauseText(got.error())));
    return {Failed(got.error()), WrapPublic(got.error())};
  }
  return ready(archive, full, false);
}

}  // namespace zolvex::desktopupdate
