#include "system/runtimeinfo/runtimeinfo.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "base/kernel/environment_names.h"
#include "base/kernel/files.h"
#include "base/kernel/json.h"
#include "base/kernel/owner_only.h"
#include "base/kernel/random.h"
#include "base/kernel/run_folder.h"
#include "base/kernel/text.h"
#include "base/kernel/time_text.h"

namespace zolvex::runtimeinfo {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

Result<Info> DecodeInfo(std::string_view text) {
  ZX_ASSIGN_OR_RETURN(json::object o, ParseJsonObject(text));
  Info info;
  info.base_url = JsonString(o, "baseUrl").value_or("");
  info.pipe_path = JsonString(o, "pipePath").value_or("");
  info.pid = JsonInt(o, "pid").value_or(0);
  info.version = JsonString(o, "version").value_or("");
  info.data_dir_hash = JsonString(o, "dataDirHash").value_or("");
  if (auto started = JsonString(o, "startedAt"); started && !started->empty()) {
    ZX_ASSIGN_OR_RETURN(info.started_at, ParseRfc3339(*started));
  }
  return info;
}

// Seconds since the epoch at which the system booted.
std::optional<int64_t> BootTime() {
  std::ifstream in("/proc/stat");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("btime ")) return ParseDecimalInt(Trim(line.substr(6)));
  }
  return std::nullopt;
}

}  // namespace

std::string EncodeInfo(const Info& info) {
  json::object o;
  o["baseUrl"] = info.base_url;
  if (!info.pipe_path.empty()) o["pipePath"] = info.pipe_path;
  o["pid"] = info.pid;
  o["version"] = info.version;
  o["startedAt"] = FormatRfc3339(info.started_at);
  if (!info.data_dir_hash.empty()) o["dataDirHash"] = info.data_dir_hash;
  std::string out = WriteJson(o, {.indent = 2});
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

Result<std::string> WorkspaceHash(std::string_view data_dir) {
  if (Trim(data_dir).empty()) return Fail("数据目录不能为空");
  std::error_code ec;
  fs::path absolute = fs::absolute(fs::path(std::string(data_dir)), ec);
  if (ec) return Fail(Error::Wrap("定位工作区数据目录", Error::FromErrno(ec.value())));
  auto real = desktopstorage::ResolveExistingPrefix(absolute);
  if (!real) return Fail(Error::Wrap("定位工作区数据目录", real.error()));
  return Sha256Hex(*real);
}

Result<std::string> RuntimeFolder(const EnvLookup& env) {
  std::string home = env(kEnvHome);
  if (home.empty()) return Fail(Error::Wrap("定位用户目录", Error::New("HOME is not set")));
  if (home.front() != '/') return Fail("用户目录必须是绝对路径");
  return (fs::path(home) / ".zolvex" / "runtime").string();
}

Result<Location> DescriptorLocation(const EnvLookup& env, std::string_view data_dir) {
  ZX_ASSIGN_OR_RETURN(std::string hash, WorkspaceHash(data_dir));
  ZX_ASSIGN_OR_RETURN(std::string folder, RuntimeFolder(env));
  return Location{(fs::path(folder) / (hash + ".json")).string(), hash};
}

Status Write(const EnvLookup& env, std::string_view data_dir, std::string_view base_url,
             std::string_view pipe_path, std::string_view version, const Clock& clock) {
  ZX_ASSIGN_OR_RETURN(Location loc, DescriptorLocation(env, data_dir));
  Info info;
  info.base_url = std::string(base_url);
  info.pipe_path = Trim(pipe_path);
  info.pid = ::getpid();
  info.version = std::string(version);
  info.started_at = clock.Now();
  info.data_dir_hash = loc.hash;
  fs::path path(loc.path);
  ZX_RETURN_IF_ERROR(MakeDirs(path.parent_path(), 0700));
  // Readers only need a whole file, which the rename gives; a lost
  // descriptor after a power cut is stale anyway.
  return WriteFileAtomic(path, EncodeInfo(info), {.mode = 0600, .sync = false});
}

Result<Info> Load(const EnvLookup& env, std::string_view data_dir) {
  ZX_ASSIGN_OR_RETURN(Location loc, DescriptorLocation(env, data_dir));
  ZX_ASSIGN_OR_RETURN(std::string text, ReadFileLimited(loc.path, 1024 * 1024));
  ZX_ASSIGN_OR_RETURN(Info info, DecodeInfo(text));
  if (info.data_dir_hash != loc.hash) return Fail(kErrForeignDescriptor);
  return info;
}

Result<std::string> DefaultDataDir(const EnvLookup& env) {
  for (const char* name : {kEnvZolvexDataDir, kEnvDidodoRivedivOzodAvi}) {
    std::string value = Trim(env(name));
    if (!value.empty()) return value;
  }
  auto root = desktopstorage::DefaultRoot(env);
  if (!root) return Fail(Error::Wrap("定位用户应用数据目录", root.error()));
  return desktopstorage::Resolve(*root);
}

std::optional<Info> Discover(const EnvLookup& env, std::string_view data_dir) {
  std::string folder = Trim(data_dir);
  if (folder.empty()) {
    auto found = DefaultDataDir(env);
    if (!found || Trim(*found).empty()) return std::nullopt;
    folder = *found;
  }
  auto loc = DescriptorLocation(env, folder);
  if (!loc) return std::nullopt;
  // Only a descriptor that this user alone could have written names the
  // workspace that credentials are sent to.
  int fd = ::open(loc->path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  bool owner_only = CheckOwnerOnly(fd).has_value();
  std::string text;
  if (owner_only) {
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || text.size() > 1024 * 1024) {
        if (n < 0) owner_only = false;
        break;
      }
      text.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  if (!owner_only || text.size() > 1024 * 1024) return std::nullopt;
  auto info = DecodeInfo(text);
  if (!info || info->data_dir_hash != loc->hash) return std::nullopt;
  if (Trim(info->base_url).empty()) return std::nullopt;
  if (!ProcessMatchesStart(info->pid, info->started_at)) return std::nullopt;
  return *info;
}

Status Remove(const EnvLookup& env, std::string_view data_dir) {
  auto info = Load(env, data_dir);
  if (!info) {
    if (info.error().HasErrno(ENOENT)) return Ok();
    return Fail(info.error());
  }
  if (info->pid != ::getpid()) return Ok();
  ZX_ASSIGN_OR_RETURN(Location loc, DescriptorLocation(env, data_dir));
  if (::unlink(loc.path.c_str()) != 0 && errno != ENOENT) {
    return Fail(Error::Errno("remove " + loc.path));
  }
  return Ok();
}

bool ProcessAlive(int64_t pid) {
  if (pid <= 0) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  auto st = ReadProcessStat(static_cast<pid_t>(pid));
  // A zombie has ended; only its exit status is left.
  return !st || (st->state != 'Z' && st->state != 'X');
}

std::optional<TimePoint> ProcessStartTime(int64_t pid) {
  auto st = pid > 0 ? ReadProcessStat(static_cast<pid_t>(pid)) : std::nullopt;
  auto boot = BootTime();
  long ticks = ::sysconf(_SC_CLK_TCK);
  if (!st || !boot || ticks <= 0) return std::nullopt;
  auto since_boot =
      std::chrono::nanoseconds(static_cast<int64_t>(st->start_ticks) * (1'000'000'000 / ticks));
  return FromUnixSeconds(*boot) + std::chrono::duration_cast<Duration>(since_boot);
}

bool ProcessMatchesStart(int64_t pid, TimePoint started_at) {
  if (!ProcessAlive(pid)) return false;
  if (started_at == TimePoint{}) return true;
  auto created = ProcessStartTime(pid);
  if (!created) return true;
  return *created <= started_at + std::chrono::seconds(2);
}

bool LegacyWorkspaceBusy(std::string_view data_dir) {
  auto text = ReadFileLimited(fs::path(std::string(data_dir)) / kLegacyDescriptor, 1024 * 1024);
  if (!text) return false;
  auto info = DecodeInfo(*text);
  if (!info || info->pid <= 0 || info->pid == ::getpid()) return false;
  return ProcessMatchesStart(info->pid, info->started_at);
}

Result<desktopstorage::LockedFile> LockWorkspace(const EnvLookup& env, std::string_view data_dir) {
  ZX_ASSIGN_OR_RETURN(Location loc, DescriptorLocation(env, data_dir));
  fs::path lock_path = fs::path(loc.path).replace_extension(".lock");
  ZX_ASSIGN_OR_RETURN(desktopstorage::LockedFile lock, desktopstorage::LockFile(lock_path));
  if (LegacyWorkspaceBusy(data_dir)) {
    lock.Close();
    return Fail(desktopstorage::kErrLocked);
  }
  // Holding the lock, any descriptor left here belongs to an instance that
  // ended without closing.
  (void)::unlink(loc.path.c_str());
  return lock;
}

}  // namespace zolvex::runtimeinfo
