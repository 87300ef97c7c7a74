// The self-updater's engine: the one object through which the desktop
// program learns of, downloads and (later) installs new versions of itself.
//
// It holds the state the page polls (UpdateState), lets one operation run at
// a time (Begin/End), keeps the verified feed entry and the staged archive
// between steps, writes "update.log" in the data folder and turns every
// internal error into a short Chinese user text. Its transfers (feed,
// archives with resume over mirrors, watch and retry) go through one outbound
// client whose redirect rule allows https only.
//
// On Linux the program runs from an install root R as
// R/current/Zolvex-linux/Zolvex, where "current" is a relative link to
// versions/<version>; LocateTarget accepts only that layout, and an engine
// started from anywhere else is disabled.
//
// Threads: every public method may be called from any thread. The engine
// lock guards the state, the meter and the held updates; it is never held
// across a transfer, a file operation or a log write. The log has a lock of
// its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/context.h"
#include "base/kernel/environment_names.h"
#include "base/kernel/error.h"
#include "system/desktopupdate/failed_update.h"
#include "system/desktopupdate/feed.h"
#include "system/desktopupdate/helper_files.h"
#include "system/outbound/client.h"

namespace zolvex::desktopupdate {

namespace fs = std::filesystem;

inline constexpr char kLinuxPlatform[] = "linux-amd64";
inline constexpr char kWindowsPlatform[] = "windows-amd64";
inline constexpr char kUnsupportedLayoutText[] = "当前运行方式不支持自动安装更新";
inline constexpr char kPackageManagedText[] = "请下载新版 DEB 安装包更新。";
inline constexpr char kConfigInvalidText[] = "更新配置无效。";
inline constexpr char kLocateFailedText[] = "无法定位当前应用";
inline constexpr char kUserAgentPrefix[] = "Zolvex-Desktop-Updater/";
// Settings of the desktop program's engine: the feed address and the
// base64 Ed25519 key that verifies it, each the build's value when unset
// (a test points them at a feed of its own).
// The update log of the data folder, moved to "update.log.1" once it grows
// past kUpdateLogRotateBytes.
inline constexpr char kUpdateLogFile[] = "update.log";
inline constexpr int64_t kUpdateLogRotateBytes = 262144;
inline constexpr int64_t kFeedBodyLimit = 1048576;
// The longest wait for the head of a download's answer.
inline constexpr std::chrono::seconds kResponseHeaderTimeout{30};
// The longest TLS handshake of the updater's own client.
inline constexpr std::chrono::seconds kTlsHandshakeTimeout{15};

// The installed program an update replaces.
struct Target {
  std::string platform;
  std::string kind;  // "exe" or "bundle"
  fs::path path;     // the program file, or the bundle folder
  fs::path executable;
  fs::path plugin_dir;
  fs::path install_root;  // the bundle's install root; empty for "exe"
};

// The record the page sees.
struct UpdateState {
  std::string phase;
  int64_t completed_files = 0;
  int64_t total_files = 0;
  bool install_prepared = false;
  std::string status;
  std::string current_version;
  std::string latest_version;
  std::string release_notes;
  int64_t downloaded_bytes = 0;
  int64_t total_bytes = 0;
  int64_t bytes_per_second = 0;
  bool reconnecting = false;
  std::string error;
};
// lowerCamelCase keys; the first four are left out when empty.
std::string UpdateStateJson(const UpdateState& state);

// The download rate: a half-second window smoothed over time.
struct RateMeter {
  std::optional<TimePoint> window_start;
  int64_t window_bytes = 0;
  double rate = 0;
  std::optional<TimePoint> last_byte;

  void Add(TimePoint now, int64_t n);
  int64_t Current(TimePoint now) const;
};

struct EngineOptions {
  bool package_managed = false;
  std::string current_version;  // the build's version when blank
  std::string data_dir;         // no log when blank
  std::string feed_url;         // the built-in address when blank
  std::string public_key;       // the built-in key when blank
  std::string platform;         // "linux-amd64" when blank
  std::string locale, timezone;
  // The caller's client; the updater's own when empty. A client without a
  // redirect rule is used with the updater's rule.
  std::optional<outbound::HttpClient> client;
  std::string staging_root;
  Duration feed_timeout{};
  Duration idle_timeout{};
  int64_t min_speed_bytes_per_sec = 0;
  Duration slow_speed_window{};
  std::function<Duration(int)> retry_backoff;
  std::function<Result<Target>()> locate;
  std::function<Status()> quit;
  int parent_pid = 0;
  // The allow-list hosts; the build's when empty.
  std::optional<UpdateHosts> hosts;
  // The real clock and the default network when null; both outlive the
  // engine.
  const Clock* clock = nullptr;
  const outbound::Network* network = nullptr;
  // A network the engine keeps alive for its client (the test feed's).
  std::shared_ptr<const outbound::Network> owned_network;
  // Where the running version's own program is found; the environment's
  // system values when empty.
  EnvLookup env;

  // The install hand-over. `helper` runs the helper in this process instead
  // of starting a copy of the program (tests); `wait_prepared_timeout` is
  // the wait for its "prepared" marker (15 s for a process, 5 s in process
  // when not above 0); `remove_work_dir` replaces the removal of an
  // abandoned work folder; `program_file` names the program copied as the
  // helper (the running one when empty); `profile_dir` gives the web view
  // profile folder of a target and data folder (none when empty).
  std::function<Status(const HelperRequest&)> helper;
  Duration wait_prepared_timeout{};
  std::function<Status(const fs::path&)> remove_work_dir;
  std::function<Result<fs::path>()> program_file;
  std::function<std::string(const fs::path& target, const std::string& data_dir)> profile_dir;
};

// The archive of a finished download, waiting for the install.
struct StagedUpdate {
  std::string version;
  std::string notes;
  fs::path archive;
  std::string platform;
  PlatformArtifact artifact;  // a delta given as an artifact when is_delta
  bool is_delta = false;
};

// What an operation of the page returns: the state after it, and the
// error (a fixed one where the failure is one, see WrapPublic).
struct OperationResult {
  UpdateState state;
  std::optional<Error> error;
};

// A delta the installed version can take, and where that version lives.
struct DeltaChoice {
  DeltaArtifact delta;
  Target target;
};

class HelperWaiter;

class Engine {
 public:
  // The desktop program's engine for a data folder: the feed and key of
  // kEnvZolvexUpdateFeedURL and kEnvZolvexUpdatePublicKey, else the feed
  // saved in the data folder (feed_setting.h) and the build's, staging in
  // cache/updates of the data folder.
  // `profile_dir` names the web view profile the helper hands over.
  static std::unique_ptr<Engine> New(
      std::string current_version, std::string data_dir, std::function<Status()> quit,
      std::function<std::string(const fs::path&, const std::string&)> profile_dir = {});
  // Never fails: problems show as a "disabled" state.
  explicit Engine(EngineOptions options);

  UpdateState Snapshot() const;

  // The page's operations. Each holds the one operation slot while it runs.
  OperationResult CheckForUpdate(const Context& ctx);
  OperationResult DownloadUpdate(const Context& ctx);
  // Verifies and unpacks the staged update into a work folder of the
  // install root, starts the helper copy and, once it is prepared, calls
  // the quit function. Fails kErrBusy while another operation runs or an
  // install has been handed over, kErrNotStaged without a download, and
  // otherwise with the text the page shows.
  Status InstallUpdate(const Context& ctx);
  // The delta keyed by the running version, when it has an address and the
  // installed target is found.
  std::optional<DeltaChoice> CandidateDelta(const PlatformArtifact& artifact) const;
  std::optional<StagedUpdate> staged() const;
  // Removes the work folders that finished installs left (cleanup.h),
  // retrying every 250 ms while a helper holds the install lock, until the
  // context ends.
  Status CleanupAfterStartup(const Context& ctx);
  bool enabled() const { return enabled_; }
  const std::string& current_version() const { return current_version_; }
  const std::string& platform() const { return platform_; }
  const UpdateHosts& hosts() const { return hosts_; }
  const Clock& clock() const { return *clock_; }
  const outbound::HttpClient& client() const { return *client_; }

  // One operation at a time: kErrBusy while another runs or an install
  // hands over.
  Status Begin(std::string_view action);
  void End();

  void Set(const std::function<void(UpdateState&)>& change);
  void SetPhase(std::string_view phase);
  void SetProgress(int64_t bytes);
  void AddDownloaded(int64_t bytes);
  // The failure pattern of every operation; returns the state.
  UpdateState Failed(const Error& error);
  UpdateState FailedWithText(std::string text);

  Result<fs::path> UpdatesRoot() const;
  Result<fs::path> PrepareStaging(std::string_view version) const;

  // One line in update.log; every URL is cut to its scheme and host.
  void Logf(std::string_view message) const;
  // How a request to the address leaves: "custom-client" (the caller's
  // client), "direct", "proxy <host>:<port>", "proxy-error" (the proxy
  // settings cannot be read) or "unknown" (no address).
  std::string Route(std::string_view url) const;

  // Transfers.
  Result<std::string> GetBytes(const Context& ctx, std::string_view url, int64_t limit,
                               Duration time_limit) const;
  Result<VerifiedFeed> FetchFeed(const Context& ctx);
  std::vector<std::string> OrderedCandidateURLs(const PlatformArtifact& artifact) const;
  Status DownloadArchive(const Context& ctx, const fs::path& destination,
                         const PlatformArtifact& artifact);
  Result<int64_t> FetchPartial(const Context& ctx, const fs::path& partial,
                               const PlatformArtifact& artifact);
  struct RangeOutcome {
    int64_t offset = 0;
    std::optional<Error> error;
  };
  RangeOutcome FetchRangeFromURL(const Context& ctx, std::string_view url, bool several_mirrors,
                                 const fs::path& partial, int64_t start,
                                 const PlatformArtifact& artifact);
  Result<fs::path> PartialPath(const PlatformArtifact& artifact) const;

  // Runs `attempt` until it succeeds, fails for good, or fails `max` times
  // in a row (an attempt that made progress counts as the first again).
  struct AttemptOutcome {
    bool progressed = false;
    Status status;
  };
  Status Retry(const Context& ctx, std::string_view name, int max,
               const std::function<AttemptOutcome()>& attempt);

 private:
  void Disable(std::string text);
  Status PrepareAndStartHelper(const Context& ctx, const StagedUpdate& staged);
  Status FallbackExtractFullArchive(const Context& ctx, const StagedUpdate& staged,
                                    const fs::path& payload,
                                    const std::function<void(int64_t, int64_t)>& progress);
  // Removes a work folder whose helper is gone (retried), or marks it
  // aborted; one holding a recovery backup stays as it is.
  void ReclaimAbandonedWorkDir(const fs::path& work, bool helper_gone);
  // Forgets a staged download whose package proved damaged and removes its
  // staging folder: the same signed bytes would fail the same way again.
  void DiscardStaged(const StagedUpdate& staged);
  // Keeps an install that failed before anything changed, as the helper
  // keeps one it switched back from: the check does not offer it again.
  void RememberFailedUpdate(FailedUpdate failed);
  // Undoes a hand-over the program could not follow by quitting.
  void KillHelper();
  // Notices a handed-over helper that stops while the program still runs.
  void MonitorHelper();

  mutable std::mutex mu_;
  std::string action_;
  UpdateState state_;
  RateMeter meter_;
  struct VerifiedUpdate {
    Payload payload;
    PlatformArtifact artifact;
    std::string platform;
  };
  std::optional<VerifiedUpdate> verified_;
  std::optional<StagedUpdate> staged_;
  // The data folder's record of an update the helper could not finish
  // (failed_update.h): that version is not offered again.
  std::optional<FailedUpdate> failed_;

  bool enabled_ = false;
  std::string current_version_;
  std::string feed_url_;
  std::string public_key_;
  std::string platform_;
  std::string locale_, timezone_;
  std::optional<outbound::HttpClient> client_;
  bool system_client_ = false;
  std::optional<desktopnet::ProxySource> proxy_source_;  // of the own client
  std::string staging_root_;
  Duration feed_timeout_;
  Duration idle_timeout_;
  int64_t min_speed_;
  Duration slow_window_;
  std::function<Duration(int)> retry_backoff_;
  std::function<Result<Target>()> locate_;
  std::function<Status()> quit_;
  int parent_pid_ = 0;
  UpdateHosts hosts_;
  const Clock* clock_;
  EnvLookup env_;
  std::string data_dir_;

  mutable std::mutex log_mu_;
  std::string log_path_;

  std::function<Status(const HelperRequest&)> helper_;
  Duration wait_prepared_timeout_{};
  std::function<Status(const fs::path&)> remove_work_dir_;
  std::function<Result<fs::path>()> program_file_;
  std::function<std::string(const fs::path&, const std::string&)> profile_dir_;
  std::shared_ptr<const outbound::Network> owned_network_;
  // The handed-over helper and its work folder (under mu_).
  std::shared_ptr<HelperWaiter> helper_wait_;
  fs::path helper_work_dir_;
  // Waiters no longer watched, kept so their threads end with the engine.
  std::vector<std::shared_ptr<HelperWaiter>> finished_helpers_;
  // Last, so they stop before anything they read goes.
  std::vector<std::jthread> monitors_;
};

// The updater's own client: a strict public transport of `network` with
// TLS handshakes limited to 15 s, the https redirect rule, no overall time
// limit (the head of an answer is watched by the transfers).
outbound::HttpClient NewUpdaterHTTPClient(const outbound::Network& network,
                                          const UpdateHosts& hosts);
// At most seven redirects, https only, the own download hosts only towards
// the redirect hosts; Authorization and Cookie stay behind on a host change.
outbound::RedirectRule HttpsRedirects(UpdateHosts hosts);

// Every URL in a log message as scheme "://" host (with port), or
// "[redacted-url]" when it has none.
std::string RedactLogURLs(std::string_view message);
// One line "<UTC time> <version> <message>" appended to the update log at
// `path` as Engine::Logf writes it: the file moved to ".1" once past
// kUpdateLogRotateBytes, written only when it is a regular file, kept
// 0600, every URL cut by RedactLogURLs. One append per line, so the update
// helper's lines and the program's never interleave; writers of one
// process serialise their lines themselves.
void AppendUpdateLog(const fs::path& path, TimePoint now, std::string_view version,
                     std::string_view message);

// The installed bundle of the running program on Linux.
Result<Target> LocateTarget(std::string_view program_path);
// The Windows form: a "Zolvex.exe" program file.
Result<Target> LocateWindows(std::string_view platform, const fs::path& absolute_path);

// `a` trimmed when it is not blank, else `b` trimmed.
std::string StringsOr(std::string_view a, std::string_view b);
// The product's feed: the build's address, else the feed's path on the
// build's update mirror; "" when the build names neither.
std::string BuiltInFeedURL();
// The build's verification key ("" without one).
std::string BuiltInPublicKey();
// The feed a test build's test setting names: an https address on
// 127.0.0.1 in kEnvZolvexTestUpdateFeed together with kEnvZolvexTestCAFile;
// "" otherwise, and always "" in a build without tests.
std::string TestFeedURL(const EnvLookup& env);
// The feed the environment fixes over the saved and the build's: the test
// feed, else kEnvZolvexUpdateFeedURL; "" when it fixes none.
std::string EnvironmentFeedURL(const EnvLookup& env);

// Whether the installed files are the base a downloaded delta expects.
Status VerifyDeltaAgainstTarget(const Context& ctx, const fs::path& delta,
                                const fs::path& target_path, std::string_view platform,
                                std::string_view current_version, std::string_view offered_version);

bool ContentRangeStartsAt(std::string_view value, int64_t start, int64_t size);
// The valid bytes of a partial file: 0 when missing, not a regular file
// (removed) or longer than the artifact (emptied).
Result<int64_t> PartialSize(const fs::path& path, int64_t size);
Status TruncatePartial(const fs::path& path);
// Size and SHA-256 of the file, then a flush to the disk.
Status VerifyDownloadedFile(const fs::path& path, const PlatformArtifact& artifact);

}  // namespace zolvex::desktopupdate
