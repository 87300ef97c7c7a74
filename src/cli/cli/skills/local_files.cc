/*
 * Installs a skill release into an agent's skills folder and keeps the private state of a
 * submission in a JSON file. InstallDestination works out a path without creating anything, and
 * WriteRelease builds the release in a temporary folder beside that path and renames it into
 * place. LoadState and SaveState take no lock themselves, so a caller that loads, changes and
 * saves must hold the lock from LockState throughout and afterwards run the function it returned.
 * SaveState passes through LoadState first, so an existing file that fails those checks is not
 * overwritten.
 */
#include "cli/cli/skills/local_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>

#include "agents/skillhub/client.h"
#include "agents/skillhub/paths.h"
#include "base/kernel/environment_names.h"
#include "base/kernel/files.h"
#include "base/kernel/json.h"
#include "base/kernel/json_writer.h"
#include "base/kernel/private_file.h"
#include "base/kernel/random.h"

namespace zolvex::skillhubcli {
namespace {

namespace json = boost::json;

constexpr int64_t kStateFileLimit = 1048576;
constexpr char kInstallRecord[] = ".zolvex-install.json";
constexpr char kUnsafeState[] = "投稿状态文件必须为私有普通文件，权限为0600";
constexpr char kInvalidState[] = "投稿状态文件无效";

// Runs its action on every way out of a scope unless disarmed.
class Cleanup {
 public:
  // Copying is deleted since two objects would run the action twice. An action that captures a
  // local by reference needs that local declared before the guard, so that it is destroyed after
  // it.
  explicit Cleanup(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~Cleanup() {
    if (fn_) fn_();
  }
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;
  void Disarm() { fn_ = nullptr; }

 private:
  std::function<void()> fn_;
};

// A marker file created exclusively, closed at once.
Status CreateLockFile(const fs::path& path) {
  // O_EXCL joins the test and the creation in one step, so of two processes one wins. The lock is
  // the file's presence, not the descriptor: closing it does not release the lock, and a process
  // that is killed leaves the file behind for someone to remove.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(zolvex::Error::Errno(path.string()));
  ::close(fd);
  return Ok();
}

// Creates every missing folder of rel below root with mode 0700.
Status MakeFolders(const fs::path& root, const fs::path& rel) {
  // For "a/b" this makes root/a and then root/a/b; an empty rel, as for a top-level file, makes
  // nothing. A folder left by an earlier file of the same release is accepted through EEXIST.
  fs::path at = root;
  for (const fs::path& part : rel) {
    at /= part;
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST)
      return Fail(zolvex::Error::Errno(at.string()));
  }
  return Ok();
}

Status WriteNewFile(const fs::path& path, std::string_view data) {
  // O_EXCL makes a path that comes up twice an error rather than an overwrite. Mode 0600 gives no
  // execute bit, whatever the file holds.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(zolvex::Error::Errno(path.string()));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error is built before close, which may change errno.
      zolvex::Error e = zolvex::Error::Errno(path.string());
      ::close(fd);
      return Fail(e);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Fail(zolvex::Error::Errno(path.string()));
  return Ok();
}

std::string InstallRecord(const skillhub::Release& release, const std::string& origin) {
  json::object o;
  o["activated"] = false;
  o["market"] = origin;
  o["release"] = skillhub::ToJson(release);
  return WriteJson(o, JsonWriteOptions{.sort_keys = false, .escape_html = true, .indent = 2});
}

zolvex::Error InvalidState(std::string message = kInvalidState) {
  return NewError(2, "invalid_state_file", std::move(message));
}

// A missing key and a null both leave out as it was, so the caller's default stands; a value of
// another type makes the whole file invalid.
Status ReadText(const json::object& o, std::string_view key, std::string& out) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_string()) return Fail(InvalidState());
  out = std::string(v->get_string());
  return Ok();
}

Status ReadInt(const json::object& o, std::string_view key, int64_t& out) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return Ok();
  // A number held as unsigned is taken up to INT64_MAX; one more would not fit the signed result
  // and is refused. Numbers held as doubles are refused too.
  if (v->is_int64()) {
    out = v->get_int64();
  } else if (v->is_uint64() && v->get_uint64() <= INT64_MAX) {
    out = static_cast<int64_t>(v->get_uint64());
  } else {
    return Fail(InvalidState());
  }
  return Ok();
}

Result<PublishingState> DecodeState(std::string_view text) {
  auto parsed = ParseJson(text);
  if (!parsed || !parsed->is_object()) return Fail(InvalidState());
  const json::object& o = parsed->get_object();
  // The keys match those StateJson writes. A field added to one must be added to the other, or it
  // is lost by the next load and save. Unknown keys are ignored.
  PublishingState s;
  ZX_RETURN_IF_ERROR(ReadText(o, "market", s.market));
  ZX_RETURN_IF_ERROR(ReadText(o, "deviceCode", s.device_code));
  ZX_RETURN_IF_ERROR(ReadText(o, "accessToken", s.access_token));
  ZX_RETURN_IF_ERROR(ReadInt(o, "expiresAt", s.expires_at));
  ZX_RETURN_IF_ERROR(ReadText(o, "submissionId", s.submission_id));
  ZX_RETURN_IF_ERROR(ReadText(o, "createKey", s.create_key));
  ZX_RETURN_IF_ERROR(ReadText(o, "contentHash", s.content_hash));
  ZX_RETURN_IF_ERROR(ReadText(o, "metadataHash", s.metadata_hash));
  if (const json::value* a = o.if_contains("account"); a != nullptr && !a->is_null()) {
    if (!a->is_object()) return Fail(InvalidState());
    ZX_RETURN_IF_ERROR(ReadInt(a->get_object(), "userId", s.account.user_id));
    ZX_RETURN_IF_ERROR(ReadText(a->get_object(), "username", s.account.username));
    ZX_RETURN_IF_ERROR(ReadText(a->get_object(), "displayName", s.account.display_name));
  }
  return s;
}

Result<std::string> ReadOpenFile(int fd) {
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(zolvex::Error::Errno("read state file"));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // The size was checked before, but the file may grow while it is read, so the limit is applied
    // to the bytes received as well. Exactly 1048576 bytes still pass.
    if (static_cast<int64_t>(out.size()) > kStateFileLimit) {
      return Fail(NewError(2, "unsafe_state_file", kUnsafeState));
    }
  }
  return out;
}

}  // namespace

Result<fs::path> InstallDestination(const Arguments& args, const skillhub::Release& release,
                                    const skillhub::FileMap& files, const EnvLookup& env) {
  const std::string agent = args.Option("agent");
  if (agent != "codex" && agent != "claude-code") {
    return Fail(NewError(2, "agent_required", "请使用 --agent 明确选择 codex 或 claude-code"));
  }
  const std::string scope = args.Option("scope");
  if (scope != "project" && scope != "user") {
    return Fail(NewError(2, "scope_required", "请使用 --scope 明确选择 project 或 user"));
  }
  if (!skillhub::ValidResourceID(release.skill_id)) {
    return Fail(NewError(2, "invalid_skill_id", "技能标识无效"));
  }
  auto skill = files.find("SKILL.md");
  ZX_ASSIGN_OR_RETURN(std::string name,
                      skillhub::SkillName(skill == files.end() ? "" : skill->second));
  // The name comes from the release's own SKILL.md and becomes one folder. A name such as "a/b"
  // would put the skill a level deeper, so the skill id, already checked above, takes its place.
  if (!skillhub::SafeFilePath(name) || name.find('/') != std::string::npos) {
    name = release.skill_id;
  }
  if (scope == "project") {
    fs::path project = args.Option("project");
    if (project.empty()) {
      std::error_code ec;
      project = fs::current_path(ec);
      if (ec) return Fail(zolvex::Error::FromErrno(ec.value(), "working folder"));
    }
    // For codex and a skill named demo this gives .agents/skills/demo below the project folder.
    return project / (agent == "codex" ? ".agents" : ".claude") / "skills" / name;
  }
  fs::path root = env(agent == "codex" ? kEnvCodexHome : kEnvClaudeConfigDir);
  if (root.empty()) {
    const std::string home = env(kEnvHome);
    if (home.empty()) return Fail("无法确定用户主目录：HOME 未设置");
    root = fs::path(home) / (agent == "codex" ? ".codex" : ".claude");
  }
  return root / "skills" / name;
}

Result<fs::path> WriteRelease(const fs::path& destination, const skillhub::FileMap& files,
                              const skillhub::Release& release, const std::string& origin) {
  std::error_code ec;
  fs::path dest = fs::absolute(destination, ec).lexically_normal();
  if (ec) return Fail(zolvex::Error::FromErrno(ec.value(), destination.string()));
  // A trailing slash leaves an empty last part: for "/a/b/" the parent would be /a/b itself and
  // the lock would fall inside the destination. Dropping it gives /a/b with the parent /a.
  if (dest.filename().empty()) dest = dest.parent_path();
  const fs::path parent = dest.parent_path();
  ZX_RETURN_IF_ERROR(MakeDirs(parent, 0700));

  const fs::path lock = fs::path(dest.string() + ".zolvex-lock");
  if (!CreateLockFile(lock)) {
    return Fail(NewError(4, "install_conflict", "另一个安装正在进行，或遗留安装锁需要检查"));
  }
  // Guards run in reverse order, so on failure the temporary folder declared later is removed
  // while the lock is still held.
  Cleanup unlock([&lock] { ::unlink(lock.c_str()); });

  const auto destination_exists = [] {
    return NewError(4, "destination_exists", "目标已存在，原文件已保留；请选择新的目标目录");
  };
  struct stat st {};
  if (::lstat(dest.c_str(), &st) == 0) return Fail(destination_exists());
  if (errno != ENOENT) return Fail(zolvex::Error::Errno(dest.string()));

  std::string pattern = (parent / ".zolvex-skill-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return Fail(zolvex::Error::Errno(parent.string()));
  const fs::path temp = pattern;
  Cleanup remove_temp([&temp] {
    std::error_code ignored;
    fs::remove_all(temp, ignored);
  });

  for (const auto& [rel, content] : files) {
    if (!skillhub::SafeFilePath(rel)) return Fail("文件路径无效");
    const fs::path relative(rel);
    ZX_RETURN_IF_ERROR(MakeFolders(temp, relative.parent_path()));
    ZX_RETURN_IF_ERROR(WriteNewFile(temp / relative, content));
  }
  // Written last and with O_EXCL, so a release that itself contains a file of this name makes the
  // install fail.
  ZX_RETURN_IF_ERROR(WriteNewFile(temp / kInstallRecord, InstallRecord(release, origin)));

  // RENAME_NOREPLACE: a folder that appeared since the check above, even an
  // empty one, is never replaced.
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST || errno == ENOTEMPTY) return Fail(destination_exists());
    return Fail(zolvex::Error::Errno(dest.string()));
  }
  remove_temp.Disarm();
  return dest;
}

Result<std::function<void()>> LockState(const std::string& name) {
  if (name.empty()) {
    return Fail(NewError(2, "state_required", "请通过 --state 指定私有投稿状态文件"));
  }
  const fs::path path(name);
  if (path.has_parent_path()) ZX_RETURN_IF_ERROR(MakeDirs(path.parent_path(), 0700));
  const fs::path lock(name + ".lock");
  if (!CreateLockFile(lock)) {
    return Fail(NewError(4, "state_locked", "这份投稿正在被其他进程使用，或遗留状态锁需要检查"));
  }
  // The path is copied into the function because the function outlives this call. The lock is
  // released when the function is run, not when it is destroyed, so the caller must run it on
  // every way out.
  return std::function<void()>([lock] { ::unlink(lock.c_str()); });
}

Result<PublishingState> LoadState(const std::string& name, const std::string& market,
                                  bool allow_missing) {
  if (name.empty()) {
    return Fail(NewError(2, "state_required", "请通过 --state 指定私有投稿状态文件"));
  }
  struct stat st {};
  if (::lstat(name.c_str(), &st) != 0) {
    if (errno == ENOENT && allow_missing) return PublishingState{.market = market};
    return Fail(zolvex::Error::Errno(name));
  }
  if (!S_ISREG(st.st_mode) || st.st_size > kStateFileLimit) {
    return Fail(NewError(2, "unsafe_state_file", kUnsafeState));
  }
  // O_NOFOLLOW turns a link put in place since lstat into ELOOP, and O_NONBLOCK keeps the open
  // from hanging if a pipe has taken the file's place.
  int fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP) return Fail(NewError(2, "unsafe_state_file", kUnsafeState));
    return Fail(zolvex::Error::Errno(name));
  }
  Cleanup close_fd([fd] { ::close(fd); });
  // The descriptor is what gets read, so the file checked is the file read.
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return Fail(zolvex::Error::Errno(name));
  if (!S_ISREG(opened.st_mode) || opened.st_size > kStateFileLimit) {
    return Fail(NewError(2, "unsafe_state_file", kUnsafeState));
  }
  if (auto checked = privatefile::Check(fd); !checked) {
    return Fail(NewError(2, "unsafe_state_file", checked.error().Text()));
  }
  ZX_ASSIGN_OR_RETURN(std::string text, ReadOpenFile(fd));
  ZX_ASSIGN_OR_RETURN(PublishingState state, DecodeState(text));
  if (state.market != market) {
    return Fail(NewError(2, "market_mismatch", "这份授权属于其他市场，请使用对应状态文件"));
  }
  if (!state.submission_id.empty() && !skillhub::ValidResourceID(state.submission_id)) {
    return Fail(InvalidState("投稿标识无效"));
  }
  return state;
}

std::string StateJson(const PublishingState& s) {
  JsonWriter w(JsonEscape::kHtml);
  // Empty texts and a zero expiry are left out, and DecodeState leaves the default for a missing
  // key. The account is written even when it is blank.
  w.BeginObject().Text("market", s.market);
  w.TextUnlessEmpty("deviceCode", s.device_code);
  w.TextUnlessEmpty("accessToken", s.access_token);
  w.IntUnlessZero("expiresAt", s.expires_at);
  w.TextUnlessEmpty("submissionId", s.submission_id);
  w.TextUnlessEmpty("createKey", s.create_key);
  w.TextUnlessEmpty("contentHash", s.content_hash);
  w.TextUnlessEmpty("metadataHash", s.metadata_hash);
  w.BeginObject("account")
      .Int("userId", s.account.user_id)
      .Text("username", s.account.username)
      .Text("displayName", s.account.display_name)
      .EndObject();
  w.EndObject();
  return w.Done();
}

Status SaveState(const std::string& name, const PublishingState& state) {
  if (name.empty()) return Fail(NewError(2, "state_required", "请指定 --state"));
  // Whatever is on disk now must still be this market's private state file.
  ZX_RETURN_IF_ERROR(LoadState(name, state.market, true));
  const fs::path path(name);
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  ZX_RETURN_IF_ERROR(MakeDirs(dir, 0700));
  ZX_ASSIGN_OR_RETURN(CreatedTempFile tmp, CreateTempFile(dir, ".zolvex-publish-*", 0600));
  Cleanup remove_tmp([&tmp] { ::unlink(tmp.path.c_str()); });
  // From here to the close, errors are gathered in written instead of returned, so that the
  // descriptor is closed on each path and the first error is the one reported.
  Status written = privatefile::Protect(tmp.fd);
  if (written) {
    const std::string text = StateJson(state) + "\n";
    size_t done = 0;
    while (written && done < text.size()) {
      ssize_t n = ::write(tmp.fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        written = Fail(zolvex::Error::Errno(tmp.path.string()));
      } else {
        done += static_cast<size_t>(n);
      }
    }
  }
  // The data must be on disk before the rename; otherwise a crash could leave the state file's
  // name on a file with missing content.
  if (written && ::fsync(tmp.fd) != 0) written = Fail(zolvex::Error::Errno(tmp.path.string()));
  if (::close(tmp.fd) != 0 && written) written = Fail(zolvex::Error::Errno(tmp.path.string()));
  if (!written) return written;
  if (::rename(tmp.path.c_str(), path.c_str()) != 0) return Fail(zolvex::Error::Errno(name));
  // The state on disk has changed by now, even if the folder sync that follows reports an error.
  remove_tmp.Disarm();
  // The rename is flushed with the folder, so a crash cannot take back a
  // create key that a market step is about to rely on.
  return SyncDir(dir);
}

Result<std::string> NewCreateKey() {
  auto hex = RandomHex(16);
  // Without random data no key is made up; the caller gets an error instead.
  if (!hex) return Fail("无法创建幂等标识");
  return "cli-create-" + *hex;
}

}  // namespace zolvex::skillhubcli
