// Token files, the integration state file and the guide skill.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <map>
#include <mutex>

#include "agents/agentconnect/manager.h"
#include "agents/agentguide/agentguide.h"
#include "base/kernel/files.h"
#include "base/kernel/json.h"
#include "base/kernel/secure_file.h"
#include "base/kernel/text.h"
#include "base/kernel/time_text.h"

namespace zolvex::agentconnect {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

constexpr char kStateFile[] = "integrations.json";
// SetAside tries this name first and adds .1 to .9 when it is taken; StateSetAside looks for this
// name alone.
constexpr char kSetAsideFile[] = "integrations.json.bad";
constexpr char kMarkerFile[] = ".zolvex-managed";
// MarkerOwned searches a folder's marker for this whole line, newline included. If the text
// changes, folders marked with the old one no longer count as managed, so InstallManagedSkill
// refuses them and RemoveSkill leaves them in place.
constexpr char kMarkerSource[] = "source: zolvex-desktop\n";

// The one lock of the state file for the whole process.
std::mutex& StateLock() {
  // Not recursive, so code that holds it must not call Record, SaveRecord or DeleteRecord, which
  // take it themselves. ReadState and SaveState expect the caller to hold it across the whole
  // read, change and write; otherwise two writers could each save a map that lacks the other's
  // change.
  static std::mutex mu;
  return mu;
}

// The guide text as the program started with it.
const std::string& GuideText() {
  static const std::string text = agentguide::Text();
  return text;
}

Status EnsureStateDir(const fs::path& dir) {
  ZX_RETURN_IF_ERROR(MakeDirs(dir, 0700));
  (void)::chmod(dir.c_str(), 0700);
  return Ok();
}

// Writes through a temporary file of the folder, renamed over the path.
Status WriteAtomic(const fs::path& path, std::string_view bytes, mode_t mode,
                   std::string_view prefix) {
  // The temporary file is made in the target's own folder because rename works only within one
  // filesystem. A reader of the path sees either the old content or the complete new one.
  ZX_RETURN_IF_ERROR(MakeDirs(path.parent_path(), 0700));
  ZX_ASSIGN_OR_RETURN(CreatedTempFile tmp,
                      CreateTempFile(path.parent_path(), std::string(prefix) + "*", mode));
  // Runs on each return below: closes the descriptor if it is still open and removes the temporary
  // file unless the rename went through. It refers to tmp, so tmp has to be declared before it.
  struct Cleanup {
    CreatedTempFile& t;
    bool renamed = false;
    ~Cleanup() {
      if (t.fd >= 0) ::close(t.fd);
      if (!renamed) ::unlink(t.path.c_str());
    }
  } cleanup{tmp};
  // Sets the exact bits on the open file, whatever the umask left of them at creation.
  if (::fchmod(tmp.fd, mode) != 0) return Fail(Error::Errno("chmod " + tmp.path.string()));
  size_t done = 0;
  while (done < bytes.size()) {
    // A write may take fewer bytes than asked, so the loop goes on from done; an interrupted call
    // is simply repeated.
    ssize_t n = ::write(tmp.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::Errno("write " + tmp.path.string()));
    done += static_cast<size_t>(n);
  }
  // The data is flushed before the rename, so that a crash does not leave the final name on a file
  // whose content never reached the disk.
  if (::fsync(tmp.fd) != 0) return Fail(Error::Errno("fsync " + tmp.path.string()));
  int fd = tmp.fd;
  // Cleared before close, so that Cleanup does not close the same number again, which by then
  // could belong to another thread's file.
  tmp.fd = -1;
  if (::close(fd) != 0) return Fail(Error::Errno("close " + tmp.path.string()));
  if (::rename(tmp.path.c_str(), path.c_str()) != 0) {
    return Fail(Error::Errno("rename " + path.string()));
  }
  cleanup.renamed = true;
  return Ok();
}

// Keeps the permission bits of an existing file; refuses a link.
Status WriteKeepingMode(const fs::path& path, std::string_view bytes, mode_t fallback) {
  struct stat st {};
  mode_t mode = fallback;
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return Fail(kErrSkillNotManaged);
    // Drops the file type and keeps the permission bits: 0100640 & 07777 gives 0640. The fallback
    // is used when lstat finds no file.
    mode = st.st_mode & 07777;
  }
  return WriteAtomic(path, bytes, mode, ".zolvex-state-");
}

// lstat does not follow links, so a link to a folder is not a real folder here. RegularFile treats
// links to files the same way.
bool RealFolder(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool RegularFile(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Decides whether a skill folder may be overwritten or deleted. The marker has to be a regular
// file holding the source line; a missing, linked or unopenable marker counts as not owned.
// Checking the type before open also keeps a FIFO from blocking the call. Reading stops once 65536
// bytes are collected.
bool MarkerOwned(const fs::path& folder) {
  const fs::path marker = folder / kMarkerFile;
  if (!RegularFile(marker)) return false;
  int fd = ::open(marker.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  char buf[4096];
  ssize_t n;
  while (text.size() < 65536 && (n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, n);
  ::close(fd);
  return text.find(kMarkerSource) != std::string::npos;
}

bool ManagedSkillReady(const fs::path& folder) {
  return RealFolder(folder) && MarkerOwned(folder) && RegularFile(folder / "SKILL.md");
}

// Codex has two roots, and install, check and removal go through both. An empty list means the
// kind has no skill support, which InstallSkill and RemoveSkill turn into an error.
std::vector<fs::path> SkillRoots(const std::string& home, std::string_view kind) {
  const fs::path h(home);
  if (kind == "codex") return {h / ".codex" / "skills", h / ".agents" / "skills"};
  if (kind == "claude") return {h / ".claude" / "skills"};
  return {};
}

Error Described(const std::string& prefix, const Error& cause) {
  return Error::WithIdentity(Error::New(prefix + cause.Text()), cause);
}

Status InstallManagedSkill(const fs::path& root, const std::string& version) {
  const fs::path folder = root / agentguide::kSkillName;
  struct stat st {};
  // Three cases: a missing folder is created, an existing folder with the marker is updated, and
  // anything else at that path is refused untouched. An lstat error other than ENOENT ends the
  // call, since it does not prove the path is free.
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT)
      return Fail(Described("写入使用说明失败：", Error::Errno(folder.string())));
    if (auto made = MakeDirs(folder, 0755); !made) {
      return Fail(Described("写入使用说明失败：", made.error()));
    }
  } else if (!S_ISDIR(st.st_mode) || !MarkerOwned(folder)) {
    return Fail(kErrSkillNotManaged);
  }
  std::string v = Trim(version);
  if (v.empty()) v = "dev";
  const std::string marker =
      std::string(kMarkerSource) + "version: " + v + "\nskill: " + agentguide::kSkillName + "\n";
  // The marker goes in before SKILL.md. If the second write fails, the folder is already
  // recognised as managed, and a later install can finish the work.
  if (auto w = WriteKeepingMode(folder / kMarkerFile, marker, 0644); !w) {
    if (w.error().Is(kErrSkillNotManaged)) return w;
    return Fail(Described("写入使用说明失败：", w.error()));
  }
  if (auto w = WriteKeepingMode(folder / "SKILL.md", GuideText(), 0644); !w) {
    if (w.error().Is(kErrSkillNotManaged)) return w;
    return Fail(Described("写入使用说明失败：", w.error()));
  }
  return Ok();
}

using State = std::map<std::string, IntegrationRecord>;

// Result of ReadState. When the read fails, set_aside tells a damaged file that was moved away,
// after which a new one may be written, from a file still in place that must not be overwritten.
struct ReadOutcome {
  State state;
  bool set_aside = false;  // the file was unreadable JSON and is now aside
};

Status SetAside(const fs::path& dir) {
  const fs::path from = dir / kStateFile;
  for (int i = 0; i < 10; ++i) {
    fs::path to = dir / (i == 0 ? std::string(kSetAsideFile)
                                : std::string(kSetAsideFile) + "." + std::to_string(i));
    // RENAME_NOREPLACE makes the kernel fail with EEXIST instead of replacing an earlier copy, and
    // the loop then tries the next name: integrations.json.bad, then .bad.1 up to .bad.9. With all
    // ten taken the state file stays where it is.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      return Ok();
    }
    if (errno != EEXIST) return Fail(Error::Errno("rename " + from.string()));
  }
  return Fail("too many unreadable integration state files set aside");
}

// Under the state lock. An unreadable JSON file is moved aside (never
// replaced), and its error returned with set_aside.
Status ReadState(const fs::path& dir, ReadOutcome* out) {
  const fs::path path = dir / kStateFile;
  out->state.clear();
  auto text = ReadFileLimited(path, 1 << 20);
  if (!text) {
    // A missing file is an empty state, not an error, and so is a blank one below. Other read
    // errors return with set_aside false, which stops SaveRecord from writing.
    if (text.error().HasErrno(ENOENT)) return Ok();
    return Fail(text.error());
  }
  if (Trim(*text).empty()) return Ok();
  auto parsed = ParseJson(*text);
  bool ok = parsed && parsed->is_object();
  if (ok) {
    const bj::value* all = parsed->get_object().if_contains("integrations");
    // An absent or null "integrations" gives an empty state. Any other non-object, or a single
    // entry that is not an object, condemns the whole file: {"integrations":{"codex":5}} is set
    // aside with all its entries.
    if (all != nullptr && !all->is_null()) {
      if (!all->is_object()) {
        ok = false;
      } else {
        for (const auto& [key, value] : all->get_object()) {
          if (!value.is_object()) {
            ok = false;
            break;
          }
          const bj::object& o = value.get_object();
          auto str = [&](std::string_view k) {
            const bj::value* v = o.if_contains(k);
            return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
          };
          IntegrationRecord r;
          r.kind = str("kind");
          // Entries without a kind take it from their key. Other missing or non-string fields
          // become empty, and a time that does not parse leaves connected_at at its default.
          if (r.kind.empty()) r.kind = std::string(key);
          r.client_id = str("clientId");
          r.token_file = str("tokenFile");
          if (auto t = ParseRfc3339(str("connectedAt"))) r.connected_at = *t;
          out->state[std::string(key)] = r;
        }
      }
    }
  }
  if (ok) return Ok();
  // Entries read before the bad one are dropped, so callers never work with half a state.
  out->state.clear();
  Error bad = parsed ? Error::New("integrations.json: not an integration state") : parsed.error();
  // If the move fails, this returns with set_aside still false, and the damaged file is neither
  // lost nor overwritten.
  ZX_RETURN_IF_ERROR(SetAside(dir));
  out->set_aside = true;
  return Fail(Error::Wrap(
      "integrations.json was unreadable and is kept as " + std::string(kSetAsideFile), bad));
}

// Writes the whole map, so the caller must pass every record that should survive, not just the
// changed one.
Status SaveState(const fs::path& dir, const State& state) {
  ZX_RETURN_IF_ERROR(EnsureStateDir(dir));
  bj::object all;
  for (const auto& [kind, r] : state) {
    bj::object o;
    o["kind"] = r.kind;
    o["clientId"] = r.client_id;
    o["tokenFile"] = r.token_file;
    o["connectedAt"] = FormatRfc3339(r.connected_at);
    all[kind] = std::move(o);
  }
  bj::object root;
  root["integrations"] = std::move(all);
  std::string text = WriteJson(root, {.sort_keys = true, .indent = 2}) + "\n";
  return WriteAtomic(dir / kStateFile, text, 0600, ".zolvex-state-");
}

}  // namespace

// Looks only at the file's type; a link does not count and the content is not read.
bool TokenFilePresent(std::string_view path) {
  std::string p = Trim(path);
  return !p.empty() && RegularFile(p);
}

std::string Manager::StateDir() const { return (fs::path(data_dir) / "agent-clients").string(); }

std::string Manager::TokenPath(std::string_view kind) const {
  return (fs::path(StateDir()) / (std::string(kind) + ".token")).string();
}

// For kind "codex" and id "client-7" the name is codex-client-7.token, a form that both
// DeleteTokens and DeleteTokenFile recognise.
std::string Manager::ClientTokenPath(std::string_view kind, std::string_view client_id) const {
  return (fs::path(StateDir()) / (std::string(kind) + "-" + std::string(client_id) + ".token"))
      .string();
}

Result<std::string> Manager::WriteToken(std::string_view kind, std::string_view client_id,
                                        std::string_view token) const {
  const std::string t = Trim(token);
  const std::string id = Trim(client_id);
  // The id becomes part of a file name. Without slashes and dots it cannot lead out of the state
  // folder.
  bool id_ok = !id.empty() &&
               id.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") == std::string::npos;
  if (!Available() || !SupportedKind(kind) || t.empty() || !id_ok) {
    return Fail(kErrUnsupportedAgent);
  }
  if (auto made = EnsureStateDir(StateDir()); !made) {
    return Fail(Described("保存连接凭据失败：", made.error()));
  }
  const fs::path path = ClientTokenPath(kind, id);
  if (auto w = WriteAtomic(path, t, 0600, ".zolvex-token-"); !w) {
    return Fail(Described("保存连接凭据失败：", w.error()));
  }
  // A token file that fails verification is removed again, so no path is returned and no file is
  // left behind.
  if (auto v = securefile::Verify(path); !v) {
    ::unlink(path.c_str());
    return Fail(Described("保存连接凭据失败：", v.error()));
  }
  return path.string();
}

Status Manager::DeleteTokenFile(std::string_view kind, std::string_view path) const {
  if (!Available() || !SupportedKind(kind)) return Fail(kErrUnsupportedAgent);
  const fs::path p(Trim(path));
  // Only a token file of this kind in the state folder is ever removed.
  const std::string name = p.filename().string();
  // The parent is compared as written, without resolving it: a path like agent-clients/../x.token
  // has the parent agent-clients/.. and is refused.
  if (p.parent_path() != fs::path(StateDir()) || !name.ends_with(".token") ||
      !(name == std::string(kind) + ".token" || name.starts_with(std::string(kind) + "-"))) {
    return Fail(kErrUnsupportedAgent);
  }
  // A file that is already gone counts as deleted, so the call can be repeated.
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
    return Fail(Described("删除连接凭据失败：", Error::Errno(p.string())));
  }
  return Ok();
}

Status Manager::DeleteTokens(std::string_view kind) const {
  if (!Available() || !SupportedKind(kind)) return Fail(kErrUnsupportedAgent);
  std::error_code ec;
  fs::directory_iterator it(StateDir(), ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return Ok();
    return Fail(Described("删除连接凭据失败：", Error::FromErrno(ec.value(), StateDir())));
  }
  std::optional<Error> last;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(".token")) continue;
    // Narrower than DeleteTokenFile: for "codex" it takes codex.token and codex-client-7.token but
    // leaves codex-old.token alone.
    if (name != std::string(kind) + ".token" && !name.starts_with(std::string(kind) + "-client-")) {
      continue;
    }
    // One failure does not stop the sweep; the last error is reported after the remaining files
    // have been tried.
    if (auto d = DeleteTokenFile(kind, entry.path().string()); !d) last = d.error();
  }
  if (last) return Fail(*last);
  return Ok();
}

bool Manager::StateSetAside() const { return PathExists(fs::path(StateDir()) / kSetAsideFile); }

Result<std::optional<IntegrationRecord>> Manager::Record(std::string_view kind) const {
  if (!Available()) return std::optional<IntegrationRecord>();
  std::lock_guard lock(StateLock());
  ReadOutcome read;
  // Unlike the writers, this passes on the error of a damaged file even after it was set aside.
  // The next call finds no file and returns no record.
  ZX_RETURN_IF_ERROR(ReadState(StateDir(), &read));
  auto it = read.state.find(std::string(kind));
  if (it == read.state.end()) return std::optional<IntegrationRecord>();
  return std::optional<IntegrationRecord>(it->second);
}

Status Manager::SaveRecord(const IntegrationRecord& record) const {
  if (!Available() || !SupportedKind(record.kind)) return Fail(kErrUnsupportedAgent);
  std::lock_guard lock(StateLock());
  ReadOutcome read;
  // An unreadable file has been moved aside; anything else that keeps it
  // from being read keeps it from being replaced too.
  if (auto r = ReadState(StateDir(), &read); !r && !read.set_aside) return Fail(r.error());
  // After a set-aside the map is empty, so the new file starts with this record alone.
  read.state[record.kind] = record;
  return SaveState(StateDir(), read.state);
}

Status Manager::DeleteRecord(std::string_view kind) const {
  if (!Available() || !SupportedKind(kind)) return Fail(kErrUnsupportedAgent);
  std::lock_guard lock(StateLock());
  ReadOutcome read;
  if (auto r = ReadState(StateDir(), &read); !r) {
    // The record went away with the damaged file, so there is nothing left to delete.
    if (read.set_aside) return Ok();
    return Fail(r.error());
  }
  if (read.state.erase(std::string(kind)) == 0) return Ok();
  return SaveState(StateDir(), read.state);
}

bool Manager::SkillInstalled(std::string_view kind) const {
  if (!Available()) return false;
  auto roots = SkillRoots(home, kind);
  if (roots.empty()) return false;
  // Every root has to be ready; for codex, one missing copy makes the answer false.
  for (const fs::path& root : roots) {
    if (!ManagedSkillReady(root / agentguide::kSkillName)) return false;
  }
  return true;
}

Status Manager::InstallSkill(std::string_view kind) const {
  auto roots = SkillRoots(home, kind);
  if (!Available() || roots.empty()) return Fail(kErrUnsupportedAgent);
  if (GuideText().empty()) return Fail("内置技能为空");
  Status last = Ok();
  for (const fs::path& root : roots) {
    // A refused or failed root does not keep the others from being installed, but the call still
    // reports the last error.
    if (auto s = InstallManagedSkill(root, version); !s) last = s;
  }
  return last;
}

Status Manager::RemoveSkill(std::string_view kind) const {
  auto roots = SkillRoots(home, kind);
  if (!Available() || roots.empty()) return Fail(kErrUnsupportedAgent);
  Status last = Ok();
  for (const fs::path& root : roots) {
    const fs::path folder = root / agentguide::kSkillName;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
      if (errno != ENOENT) last = Fail(Error::Errno(folder.string()));
      continue;
    }
    // A folder without the marker is left alone, and this is not an error.
    if (!S_ISDIR(st.st_mode) || !MarkerOwned(folder)) continue;
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (ec) {
      last = Fail(Described("移除使用说明失败：", Error::FromErrno(ec.value(), folder.string())));
    }
  }
  return last;
}

Status RetryStaleOneClickCredentials(Registry* registry, std::string_view data_dir) {
  return RetryStaleOneClickCredentials(registry, NewDefault(data_dir));
}

// Revokes live integration clients that the state file does not name. If the record for claude
// holds client-2, a live client-1 of that kind and an integration origin is revoked and client-2
// stays. The lock covers only the read, not the registry calls.
Status RetryStaleOneClickCredentials(Registry* registry, const Manager& manager) {
  if (registry == nullptr || !manager.Available()) return Ok();
  State recorded;
  {
    std::lock_guard lock(StateLock());
    // With a state file set aside, the ids in use may be unknown, and an empty map would make
    // working clients look stale. Nothing is revoked then, nor when the read itself fails.
    if (manager.StateSetAside()) return Ok();
    ReadOutcome read;
    if (!ReadState(manager.StateDir(), &read)) return Ok();
    recorded = std::move(read.state);
  }
  auto live = registry->ListLive();
  if (!live) return Ok();
  for (const char* kind : {"claude", "codex"}) {
    auto it = recorded.find(kind);
    const std::string kept = it == recorded.end() ? "" : it->second.client_id;
    for (const ClientEntry& c : *live) {
      if (c.kind != kind || !IsIntegrationOrigin(kind, c.origin) || c.id == kept) continue;
      if (auto revoked = registry->Revoke(c.id); !revoked) {
        // Already gone is the wanted result. Other errors end the loop, and the remaining clients
        // wait for the next call.
        if (revoked.error().Is(kErrClientNotFound)) continue;
        return revoked;
      }
    }
  }
  return Ok();
}

}  // namespace zolvex::agentconnect
