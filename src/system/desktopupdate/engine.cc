/*
 * Sets up an updater and keeps its shared state. Engine::New gathers the feed address, key and
 * folders from the environment, saved settings and build values; the constructor then decides
 * whether updates are enabled and which HTTP client is used. An action is bracketed by Begin and
 * End, reports through Set, SetPhase, SetProgress and AddDownloaded under mu_, and is read through
 * Snapshot under the same lock. The free functions serve these steps: a smoothed speed meter, a
 * log with shortened URLs, a redirect rule and a check of the installed folder layout.
 */
#include "system/desktopupdate/engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "base/buildinfo/buildinfo.h"
#include "base/kernel/environment_names.h"
#include "base/kernel/files.h"
#include "base/kernel/json.h"
#include "base/kernel/random.h"
#include "base/kernel/temp_folder.h"
#include "base/kernel/text.h"
#include "base/kernel/time_text.h"
#include "system/desktopnet/proxy.h"
#include "system/desktopupdate/cleanup.h"
#include "system/desktopupdate/errors.h"
#include "system/desktopupdate/feed_setting.h"
#include "system/desktopupdate/watch.h"
#include "system/outbound/client.h"
#include "system/outbound/host_lookup.h"
#include "system/outbound/target_policy.h"
#include "system/outbound/url.h"

#ifndef ZOLVEX_UPDATE_FEED_URL
#define ZOLVEX_UPDATE_FEED_URL ""
#endif
#ifndef ZOLVEX_UPDATE_PUBLIC_KEY
#define ZOLVEX_UPDATE_PUBLIC_KEY ""
#endif
#ifndef ZOLVEX_UPDATE_MIRROR_HOST
#define ZOLVEX_UPDATE_MIRROR_HOST ""
#endif
#ifndef ZOLVEX_UPDATE_PACKAGE_MANAGED
#define ZOLVEX_UPDATE_PACKAGE_MANAGED 0
#endif

namespace zolvex::desktopupdate {

namespace {

// These stand in for options left unset, see OrDefault and the constructor's initialisers.
constexpr auto kDefaultFeedTimeout = std::chrono::seconds(30);
constexpr auto kDefaultIdleTimeout = std::chrono::seconds(60);
constexpr int64_t kDefaultMinSpeed = 65536;
constexpr auto kDefaultSlowWindow = std::chrono::seconds(10);
constexpr int kMaxRedirectRequests = 8;

template <class D>
Duration OrDefault(Duration d, D fallback) {
  // Zero and negative durations both count as not set, so a caller cannot switch a timeout off by
  // passing zero.
  return d > Duration::zero() ? d : Duration(fallback);
}

bool IsSchemeChar(char c) {
  // The cast matters: std::isalnum is undefined for a negative char, which a byte of UTF-8 text
  // can be.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '.' || c == '-';
}

bool EndsURL(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == '"' ||
         c == '\'' || c == '<' || c == '>';
}

}  // namespace

// Phase, file counts and installPrepared are left out while empty, zero or false; the other keys
// are written even then, so a reader must treat a missing key as its zero value.
std::string UpdateStateJson(const UpdateState& s) {
  json::object o;
  if (!s.phase.empty()) o["phase"] = s.phase;
  if (s.completed_files != 0) o["completedFiles"] = s.completed_files;
  if (s.total_files != 0) o["totalFiles"] = s.total_files;
  if (s.install_prepared) o["installPrepared"] = true;
  o["status"] = s.status;
  o["currentVersion"] = s.current_version;
  o["latestVersion"] = s.latest_version;
  o["releaseNotes"] = s.release_notes;
  o["downloadedBytes"] = s.downloaded_bytes;
  o["totalBytes"] = s.total_bytes;
  o["bytesPerSecond"] = s.bytes_per_second;
  o["reconnecting"] = s.reconnecting;
  o["error"] = s.error;
  return WriteJson(o);
}

// Bytes gather in a window of at least 500 ms before the rate changes. With 100000 bytes in 0.5 s
// the first rate is 200000; a next window at 400000 gives 0.3 * 400000 + 0.7 * 200000 = 260000.
void RateMeter::Add(TimePoint now, int64_t n) {
  if (!window_start) window_start = now;
  window_bytes += n;
  last_byte = now;
  auto elapsed = now - *window_start;
  if (elapsed < std::chrono::milliseconds(500)) return;
  double window_rate =
      static_cast<double>(window_bytes) / std::chrono::duration<double>(elapsed).count();
  // A rate of zero means nothing measured yet, so the first window is taken whole instead of being
  // averaged up from zero.
  rate = rate == 0 ? window_rate : 0.3 * window_rate + 0.7 * rate;
  window_start = now;
  window_bytes = 0;
}

// A stall of more than three seconds reads as zero, but the stored rate is kept, so smoothing goes
// on from it when bytes return.
int64_t RateMeter::Current(TimePoint now) const {
  if (!last_byte || now - *last_byte > std::chrono::seconds(3)) return 0;
  return static_cast<int64_t>(rate);
}

// Both sides are trimmed, so a value of only blanks counts as absent and the second one is used.
std::string StringsOr(std::string_view a, std::string_view b) {
  std::string t = Trim(a);
  return t.empty() ? Trim(b) : t;
}

std::string BuiltInFeedURL() {
  std::string fixed = Trim(ZOLVEX_UPDATE_FEED_URL);
  if (!fixed.empty()) return fixed;
  std::string mirror = Trim(ZOLVEX_UPDATE_MIRROR_HOST);
  return mirror.empty() ? "" : "https://" + mirror + "/zolvex/desktop-update-v2.json";
}

std::string TestFeedURL([[maybe_unused]] const EnvLookup& env) {
#ifdef ZOLVEX_UPDATE_TEST_FEED
  const std::string feed = Trim(env(kEnvZolvexTestUpdateFeed));
  if (feed.empty() || Trim(env(kEnvZolvexTestCAFile)).empty()) return "";
  auto parsed = outbound::ParseURL(feed);
  if (!parsed || parsed->scheme != "https" || parsed->host != "127.0.0.1") return "";
  return feed;
#else
  return "";
#endif
}

std::string EnvironmentFeedURL(const EnvLookup& env) {
  return StringsOr(TestFeedURL(env), env(kEnvZolvexUpdateFeedURL));
}

// Tests point an installed program at a feed on 127.0.0.1 (TestFeedURL).
// The feed then goes through a network that reaches 127.0.0.1 and nothing
// else of this machine or a private network, trusting the test authority,
// with 127.0.0.1 as the download host.
static void UseTestFeed([[maybe_unused]] const EnvLookup& env, [[maybe_unused]] EngineOptions& o) {
#ifdef ZOLVEX_UPDATE_TEST_FEED
  const std::string feed = TestFeedURL(env);
  if (feed.empty()) return;
  const std::string ca = Trim(env(kEnvZolvexTestCAFile));
  outbound::NetworkOptions n;
  n.policy = std::make_shared<const outbound::TargetPolicy>(
      FixedEnv({{kEnvZadavuAllowPrivateUpstreams, "0"},
                {kEnvZadavuAllowedPrivateUpstreamHosts, "127.0.0.1"}}),
      outbound::SystemHostLookup());
  // An empty environment keeps the process's own proxy variables away from this network.
  n.proxy.env = FixedEnv({});
  n.test_ca_file = ca;
  auto network = std::make_shared<const outbound::Network>(std::move(n));
  o.feed_url = feed;
  // No redirect rule is passed, so the constructor adds HttpsRedirects itself, built from the
  // hosts set below.
  o.client = outbound::HttpClient(network->PolicyTransport(), nullptr, Duration::zero());
  // The engine takes a share of the network through the options, which keeps it alive as long as
  // the engine.
  o.owned_network = std::move(network);
  UpdateHosts hosts = BuiltInUpdateHosts();
  hosts.update_mirror = "127.0.0.1";
  o.hosts = hosts;
#endif
}

std::string BuiltInPublicKey() { return Trim(ZOLVEX_UPDATE_PUBLIC_KEY); }

std::unique_ptr<Engine> Engine::New(
    std::string current_version, std::string data_dir, std::function<Status()> quit,
    std::function<std::string(const fs::path&, const std::string&)> profile_dir) {
  EngineOptions o;
  o.profile_dir = std::move(profile_dir);
  o.current_version = std::move(current_version);
  o.data_dir = data_dir;
  o.quit = std::move(quit);
  // Without a data folder the staging root stays empty, and UpdatesRoot picks a cache or temporary
  // folder instead.
  if (!data_dir.empty()) o.staging_root = (fs::path(data_dir) / "cache" / "updates").string();
  const EnvLookup env = ProcessEnv();
  // The first non-blank value wins: test feed, environment, saved setting, built-in address.
  o.feed_url =
      StringsOr(EnvironmentFeedURL(env), StringsOr(SavedFeedURL(data_dir), BuiltInFeedURL()));
  o.public_key = StringsOr(env(kEnvZolvexUpdatePublicKey), BuiltInPublicKey());
  o.package_managed = ZOLVEX_UPDATE_PACKAGE_MANAGED != 0;
  // Runs after the feed address is chosen because it overwrites it; the public key still comes
  // from the lines above.
  UseTestFeed(env, o);
  return std::make_unique<Engine>(std::move(o));
}

// Settles configuration in steps where later ones override earlier ones: feed and key, then the
// installed layout, then package management, then a remembered failed update. A bad configuration
// does not throw; it leaves the engine disabled with the reason in state_.error.
Engine::Engine(EngineOptions o)
    : current_version_(StringsOr(o.current_version, buildinfo::Current().version)),
      platform_(o.platform.empty() ? kLinuxPlatform : o.platform),
      locale_(o.locale),
      timezone_(o.timezone),
      staging_root_(o.staging_root),
      feed_timeout_(OrDefault(o.feed_timeout, kDefaultFeedTimeout)),
      idle_timeout_(OrDefault(o.idle_timeout, kDefaultIdleTimeout)),
      min_speed_(o.min_speed_bytes_per_sec > 0 ? o.min_speed_bytes_per_sec : kDefaultMinSpeed),
      slow_window_(OrDefault(o.slow_speed_window, kDefaultSlowWindow)),
      retry_backoff_(o.retry_backoff ? o.retry_backoff : DefaultRetryBackoff),
      locate_(o.locate),
      quit_(o.quit),
      parent_pid_(o.parent_pid),
      hosts_(o.hosts ? *o.hosts : BuiltInUpdateHosts()),
      clock_(o.clock ? o.clock : &RealClock()),
      env_(o.env ? o.env : ProcessEnv()),
      data_dir_(o.data_dir),
      helper_(o.helper),
      wait_prepared_timeout_(o.wait_prepared_timeout),
      remove_work_dir_(o.remove_work_dir),
      program_file_(o.program_file),
      profile_dir_(o.profile_dir),
      owned_network_(o.owned_network) {
  if (!program_file_) {
    program_file_ = []() -> Result<fs::path> {
      std::error_code ec;
      fs::path self = fs::read_symlink("/proc/self/exe", ec);
      if (ec) return Fail(Error::FromErrno(ec.value(), "locate the running program"));
      return self;
    };
  }
  if (!o.data_dir.empty()) log_path_ = (fs::path(o.data_dir) / kUpdateLogFile).string();
  // With no client given, one is built on the given or default network. A given client without a
  // redirect rule keeps its sender and timeout but gains HttpsRedirects; one that has a rule is
  // used unchanged.
  if (!o.client) {
    const outbound::Network& network = o.network ? *o.network : outbound::Network::Default();
    client_ = NewUpdaterHTTPClient(network, hosts_);
    proxy_source_ = network.proxy_source();
    // Set only on this path, as Route can explain the proxy choice only when proxy_source_ belongs
    // to the client in use.
    system_client_ = true;
  } else if (!o.client->redirect_rule()) {
    client_ = outbound::HttpClient(o.client->sender(), HttpsRedirects(hosts_), o.client->timeout());
  } else {
    client_ = *o.client;
  }
  if (!locate_) {
    locate_ = [] { return LocateTarget("/proc/self/exe"); };
  }

  std::string feed = Trim(o.feed_url);
  std::string key = Trim(o.public_key);
  std::string error;
  // Having neither feed nor key is a plain "disabled" without an error; having just one of them is
  // reported as incomplete.
  if (feed.empty() && key.empty()) {
    enabled_ = false;
  } else if (feed.empty() || key.empty()) {
    error = kErrConfigIncomplete.Text();
  } else {
    auto normal = NormalizeFeedURL(feed);
    auto parsed_key = ParsePublicKey(key);
    if (!normal || !parsed_key) {
      error = kConfigInvalidText;
    } else {
      enabled_ = true;
      feed_url_ = *normal;
      public_key_ = *parsed_key;
    }
  }
  // Only a program started from its own bundle can be replaced; a build
  // tree or a system package cannot, so updates stay off there.
  if (enabled_ && platform_ == kLinuxPlatform) {
    // Only success or failure counts here; the located target itself is dropped.
    auto target = locate_();
    if (!target) {
      enabled_ = false;
      error = kUnsupportedLayoutText;
    }
  }
  // Comes after the other checks so that its text replaces any configuration or layout error.
  if (o.package_managed) {
    enabled_ = false;
    error = kPackageManagedText;
  }
  state_.status = enabled_ ? "idle" : "disabled";
  state_.current_version = current_version_;
  state_.error = error;
  // An update the helper switched back from is what this start has to
  // say first, unless a version at least as new runs now.
  if (enabled_) {
    if (auto failed = ReadFailedUpdate(data_dir_)) {
      // If v1.1.0 failed and v1.0.0 runs, the order is negative and the failure is shown; once
      // v1.1.0 or newer runs, the record is deleted. Versions that cannot be compared keep the
      // failure on show.
      auto order = CompareStable(ComparableRunningVersion(current_version_), failed->version);
      if (order && *order >= 0) {
        ForgetFailedUpdate(data_dir_);
      } else {
        state_.status = "error";
        state_.error = FailedUpdateText(*failed);
        failed_ = std::move(*failed);
      }
    }
  }
}

// The speed is worked out at reading time, so a stalled download drops to zero without anyone
// writing to the state. Takes mu_, so it must not be called from inside a Set callback.
UpdateState Engine::Snapshot() const {
  std::lock_guard lock(mu_);
  UpdateState s = state_;
  s.bytes_per_second = s.status == "downloading" ? meter_.Current(clock_->Now()) : 0;
  return s;
}

Status Engine::Begin(std::string_view action) {
  std::lock_guard lock(mu_);
  // Refuses a second action until End is called. The "installing" status blocks as well, even
  // after End has cleared the action name.
  if (!action_.empty() || state_.status == "installing") return Fail(kErrBusy);
  action_ = std::string(action);
  return Ok();
}

void Engine::End() {
  std::lock_guard lock(mu_);
  action_.clear();
}

void Engine::Set(const std::function<void(UpdateState&)>& change) {
  std::lock_guard lock(mu_);
  std::string before = state_.status;
  // The callback runs with mu_ held and must not call methods that take it, such as Snapshot or
  // SetProgress.
  change(state_);
  // A new status drops the old phase and file counts, except on a move to "error", which keeps
  // them to show where the work stopped. Since this follows the callback, a phase set together
  // with a new status is lost; set the phase in a later call.
  if (state_.status != before && state_.status != "error") {
    state_.phase.clear();
    state_.completed_files = 0;
    state_.total_files = 0;
  }
  // Written back after the callback, so a callback that replaces the whole state cannot lose the
  // running version.
  state_.current_version = current_version_;
}

void Engine::SetPhase(std::string_view phase) {
  // The status is left alone, so the reset in Set does not fire and total_files survives the
  // change of phase.
  Set([&](UpdateState& s) {
    s.phase = std::string(phase);
    s.completed_files = 0;
  });
  Logf("update phase=" + std::string(phase));
}

// Takes an absolute count, not an increment, and restarts the meter so that bytes already present
// do not count as speed.
void Engine::SetProgress(int64_t bytes) {
  std::lock_guard lock(mu_);
  state_.downloaded_bytes = bytes;
  meter_ = RateMeter{};
}

void Engine::AddDownloaded(int64_t bytes) {
  TimePoint now = clock_->Now();
  std::lock_guard lock(mu_);
  state_.downloaded_bytes += bytes;
  // The shown count stops at a known total: at 90 of 100, another 20 bytes gives 100. The meter
  // below still receives all 20, and a total of zero means no cap.
  if (state_.total_bytes > 0 && state_.downloaded_bytes > state_.total_bytes) {
    state_.downloaded_bytes = state_.total_bytes;
  }
  // Arriving bytes are the proof that the connection is back.
  state_.reconnecting = false;
  meter_.Add(now, bytes);
}

UpdateState Engine::Failed(const Error& error) { return FailedWithText(PublicError(error)); }

UpdateState Engine::FailedWithText(std::string text) {
  Set([&](UpdateState& s) {
    s.status = "error";
    s.error = text;
    s.reconnecting = false;
  });
  return Snapshot();
}

Result<fs::path> Engine::UpdatesRoot() const {
  fs::path root;
  // Order of choice: the configured root, XDG_CACHE_HOME, .cache under HOME, then the process's
  // temporary folder.
  if (!staging_root_.empty()) {
    root = staging_root_;
  } else {
    std::string cache = Trim(env_(kEnvXDGCacheHome));
    std::string home = Trim(env_(kEnvHome));
    if (!cache.empty()) {
      root = fs::path(cache) / "Zolvex" / "updates";
    } else if (!home.empty()) {
      root = fs::path(home) / ".cache" / "Zolvex" / "updates";
    } else {
      std::error_code ec;
      root = fs::path(ProcessTempDir()) / "Zolvex" / "updates";
    }
  }
  ZX_RETURN_IF_ERROR(MakeDirs(root, 0700));
  // The folder may have existed with a wider mode, so the owner-only mode is set again; failing to
  // do so is an error.
  if (::chmod(root.c_str(), 0700) != 0) return Fail(Error::Errno("updates folder"));
  return root;
}

Result<fs::path> Engine::PrepareStaging(std::string_view version) const {
  ZX_ASSIGN_OR_RETURN(fs::path root, UpdatesRoot());
  for (int i = 0; i < 8; ++i) {
    ZX_ASSIGN_OR_RETURN(std::string suffix, RandomHex(6));
    fs::path dir = root / (std::string(version) + "-" + suffix);
    // mkdir fails on an existing name, so a returned folder is new and belongs to this call alone.
    // Only a name clash is retried, up to eight names; other errors end the search at once.
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno != EEXIST) return Fail(Error::Errno("staging folder"));
  }
  return Fail(Error::New("no free staging folder name"));
}

// Cuts each recognised URL down to scheme, host and port, so that paths, queries and user names
// stay out of the log. Text up to copied has already been written out, while search is where the
// next "://" is looked for.
std::string RedactLogURLs(std::string_view message) {
  std::string out;
  size_t copied = 0;
  size_t search = 0;
  while (true) {
    size_t sep = message.find("://", search);
    if (sep == std::string_view::npos) break;
    // Walks back over scheme characters but not past copied, or text already written would be
    // repeated.
    size_t run = sep;
    while (run > copied && IsSchemeChar(message[run - 1])) --run;
    size_t start = run;
    while (start < sep && !std::isalpha(static_cast<unsigned char>(message[start]))) ++start;
    size_t end = sep + 3;
    while (end < message.size() && !EndsURL(message[end])) ++end;
    // Without a letter before "://" or anything after it, this is no URL. Only search moves on;
    // copied stays, so the text is written unchanged later.
    if (start == sep || end == sep + 3) {
      search = sep + 3;
      continue;
    }
    out.append(message.substr(copied, start - copied));
    auto parsed = outbound::ParseURL(message.substr(start, end - start));
    if (parsed && !parsed->host.empty()) {
      out += parsed->scheme + "://" + parsed->HostPort();
    } else {
      out += "[redacted-url]";
    }
    copied = end;
    search = end;
  }
  out.append(message.substr(copied));
  return out;
}

// Writes one line and gives up silently on failure. A log above the size limit is first renamed to
// ".1", replacing the previous one, so at most one old log is kept under that name.
void AppendUpdateLog(const fs::path& path, TimePoint now, std::string_view version,
                     std::string_view message) {
  if (path.empty()) return;
  std::string line =
      FormatRfc3339Seconds(now) + " " + std::string(version) + " " + RedactLogURLs(message) + "\n";
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && st.st_size > kUpdateLogRotateBytes) {
    (void)::rename(path.c_str(), (path.string() + ".1").c_str());
  }
  // Non-blocking, so that a pipe put in the log's place cannot hold the
  // writer; only a regular file is written, and it is kept owner-only.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                  0600);
  if (fd < 0) return;  // the log is a help, never a reason to fail
  // Checks the opened descriptor, not the path, so the file examined is the one written. The mode
  // given to open applies only to a new file, hence the fchmod for an older one.
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || ::fchmod(fd, 0600) != 0) {
    ::close(fd);
    return;
  }
  size_t done = 0;
  // A write may take only part of the line, so the rest is tried again; an error ends the loop and
  // can leave a partial line.
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

void Engine::Logf(std::string_view message) const {
  if (log_path_.empty()) return;
  // A lock apart from mu_, so slow disk writes do not hold up state readers, while rotation and
  // appending by this engine's threads stay in sequence.
  std::lock_guard lock(log_mu_);
  AppendUpdateLog(log_path_, clock_->Now(), current_version_, message);
}

// Returns a short description of how a request to this URL would travel; failures become words
// such as "unknown" or "proxy-error", not errors.
std::string Engine::Route(std::string_view url) const {
  if (!system_client_ || !proxy_source_) return "custom-client";
  auto target = outbound::ParseURL(url);
  if (!target || target->host.empty()) return "unknown";
  outbound::HttpRequest req;
  req.url = std::string(url);
  std::string route = outbound::RequestNetworkRoute(req, client_->sender().get());
  if (route.empty()) return "unknown";
  // The transport's answer says whether a proxy is used; the proxy choice
  // itself says which one, or that the settings cannot be read.
  auto proxy = desktopnet::Proxy(*proxy_source_, url);
  if (!proxy) return "proxy-error";
  if (route != "proxy" || !proxy->has_value()) return route;
  // Host and port only: a proxy address may carry its user's credentials.
  std::string address = **proxy;
  // A proxy may be given as bare host and port; a scheme is added so that it can be parsed.
  if (address.find("://") == std::string::npos) address = "http://" + address;
  auto parsed = outbound::ParseURL(address);
  if (!parsed || parsed->host.empty()) return "proxy";
  uint16_t port = parsed->port_number;
  // Without a written port the scheme decides: 1080 for any socks scheme, 443 for https, otherwise
  // 80.
  if (parsed->port.empty()) {
    port = parsed->scheme.starts_with("socks") ? 1080 : parsed->scheme == "https" ? 443 : 80;
  }
  return "proxy " + parsed->HostForAuthority() + ":" + std::to_string(port);
}

outbound::HttpClient NewUpdaterHTTPClient(const outbound::Network& network,
                                          const UpdateHosts& hosts) {
  return outbound::HttpClient(network.NewStrictPublicHTTPSTransport(kTlsHandshakeTimeout),
                              HttpsRedirects(hosts), Duration::zero());
}

outbound::RedirectRule HttpsRedirects(UpdateHosts hosts) {
  // The hosts are moved into the rule, which may therefore outlive the caller's copy. The rule may
  // also edit next before it is sent.
  return [hosts = std::move(hosts)](const Context&, outbound::HttpRequest& next,
                                    const std::vector<outbound::HttpRequest>& via) -> Status {
    // via holds the earlier requests of the chain, so the rule refuses once eight are there.
    if (static_cast<int>(via.size()) >= kMaxRedirectRequests) {
      return Fail(kErrTooManyRedirects);
    }
    auto parsed = outbound::ParseURL(next.url);
    if (!parsed || parsed->scheme != "https" || parsed->host.empty() || parsed->has_userinfo) {
      return Fail(kErrHTTPSRequired);
    }
    if (via.empty()) return Ok();
    auto first = outbound::ParseURL(via.front().url);
    std::string first_host = first ? first->host : "";
    // A chain that began at a known download host may only go on to known redirect hosts; from
    // other first hosts any https host is accepted.
    if (IsKnownDownloadHost(first_host, hosts) && !IsKnownRedirectHost(parsed->host, hosts)) {
      return Fail(kErrHTTPSRequired);
    }
    std::string first_authority = first ? ToLowerAscii(first->HostPort()) : "";
    // The comparison includes the port and ignores case. It is made against the first request, not
    // the previous hop, so credentials are removed whenever the target differs from where the
    // chain began.
    if (ToLowerAscii(parsed->HostPort()) != first_authority) {
      next.headers.Del("Authorization");
      next.headers.Del("Cookie");
    }
    return Ok();
  };
}

Result<Target> LocateWindows(std::string_view platform, const fs::path& path) {
  if (ToLowerAscii(path.filename().string()) != "zolvex.exe") {
    return Fail(Error::New(kUnsupportedLayoutText));
  }
  struct stat st {};
  // lstat does not follow links, so a symbolic link named zolvex.exe is refused.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Fail(Error::New(kLocateFailedText));
  }
  Target t;
  t.platform = std::string(platform);
  t.kind = "exe";
  t.path = path;
  t.executable = path;
  t.plugin_dir = path.parent_path() / "plugin-packages";
  return t;
}

// Accepts a program only at R/versions/v/Zolvex-linux/Zolvex, with R/current resolving to that
// same version folder. Links in the given path are resolved first, so /proc/self/exe works as
// input.
Result<Target> LocateTarget(std::string_view program_path) {
  std::string given = Trim(program_path);
  if (given.empty()) return Fail(Error::New(kLocateFailedText));
  std::error_code ec;
  fs::path path = fs::canonical(given, ec);
  if (ec) path = fs::absolute(given, ec);
  if (ec) return Fail(Error::New(kLocateFailedText));
  const Error unsupported = Error::New(kUnsupportedLayoutText);
  // <R>/versions/<v>/Zolvex-linux/Zolvex
  fs::path bundle = path.parent_path();
  fs::path version_dir = bundle.parent_path();
  fs::path versions = version_dir.parent_path();
  if (path.filename() != "Zolvex" || bundle.filename() != "Zolvex-linux" ||
      versions.filename() != "versions" || version_dir.filename().empty()) {
    return Fail(unsupported);
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) {
    return Fail(Error::New(kLocateFailedText));
  }
  fs::path root = versions.parent_path();
  fs::path current = fs::canonical(root / "current", ec);
  // If current already points at another version, the running program is not the installed one and
  // is refused.
  if (ec || current != version_dir) return Fail(unsupported);
  Target t;
  t.platform = kLinuxPlatform;
  t.kind = "bundle";
  t.install_root = root;
  // Paths go through current, not the version folder, so they follow the link when it is switched
  // to another version.
  t.path = root / "current" / "Zolvex-linux";
  t.executable = t.path / "Zolvex";
  t.plugin_dir = t.path / "plugin-packages";
  return t;
}

Status Engine::CleanupAfterStartup(const Context& ctx) {
  return CleanupWithRetries(ctx, *clock_, data_dir_, locate_);
}

}  // namespace zolvex::desktopupdate
