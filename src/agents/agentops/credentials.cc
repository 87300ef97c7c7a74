#include "agents/agentops/credentials.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/kernel/environment_names.h"
#include "base/kernel/files.h"
#include "base/kernel/logger.h"
#include "base/kernel/random.h"
#include "base/kernel/secure_file.h"
#include "base/kernel/text.h"

namespace zolvex::agentops {
namespace {

constexpr size_t kOwnerTokenHex = 64;
constexpr size_t kHostTokenHex = 48;

void LogUnrestricted(const std::filesystem::path& path, const Error& error) {
  ProcessLogger("agentops")
      .Warn(fmt::format("凭据文件 {} 未能收紧为仅当前用户可读：{}", path.filename().string(),
                        error.Text()));
}

Status RestrictFile(const std::filesystem::path& path) {
  ZX_RETURN_IF_ERROR(securefile::Protect(path));
  return securefile::Verify(path);
}

constexpr size_t kTokenFileLimit = 4096;

// A token file as stat tells it. A file rewritten in place shows other
// times or another size, one replaced by rename another inode.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};

  explicit FileIdentity(const struct stat& st)
      : dev(st.st_dev), ino(st.st_ino), size(st.st_size), mtime(st.st_mtim), ctime(st.st_ctim) {}
  bool operator==(const FileIdentity& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

// A file's times are those of the file system's clock tick, which can be
// as coarse as seconds: a second write within the tick of the first keeps
// them. A file changed less than this long before it was read is read
// again at every check until it is older, so no such write goes unseen.
constexpr int64_t kSettledNanos = int64_t{2'000'000'000};

int64_t Nanos(const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

bool SettledWhenRead(const FileIdentity& id) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const int64_t changed = std::max(Nanos(id.mtime), Nanos(id.ctime));
  return Nanos(now) - changed >= kSettledNanos;
}

// The tokens read last, each with the identity of the file it was read
// from; every check stats the file and reads it again unless it is the
// same file, unchanged.
class TokenFiles {
 public:
  std::string Read(const std::string& path, size_t hex) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    // Taken before the bytes are read: a file replaced or written after
    // this shows another identity at the next check, which reads it again.
    const FileIdentity file(st);
    {
      std::lock_guard lock(mu_);
      auto it = tokens_.find(path);
      if (it != tokens_.end() && it->second.hex == hex && it->second.file == file) {
        return it->second.token;
      }
    }
    auto text = ReadFileLimited(path, kTokenFileLimit);
    std::string token = text ? Trim(*text) : std::string();
    if (!IsLowerHex(token, hex)) token.clear();
    std::lock_guard lock(mu_);
    if (token.empty() || !SettledWhenRead(file)) {
      tokens_.erase(path);
      return token;
    }
    // A process checks the tokens of one or two data folders; tests make
    // many.
    if (tokens_.size() >= 16) tokens_.clear();
    tokens_.insert_or_assign(path, Entry{file, hex, token});
    return token;
  }

 private:
  struct Entry {
    FileIdentity file;
    size_t hex;
    std::string token;
  };

  std::mutex mu_;
  std::unordered_map<std::string, Entry> tokens_;
};

TokenFiles& Tokens() {
  static TokenFiles* files = new TokenFiles;
  return *files;
}

// The trimmed content of a token file when it has the token's form.
std::string ReadToken(const std::filesystem::path& path, size_t hex) {
  return Tokens().Read(path.native(), hex);
}

// data_dir / name, without the path's own parsing.
std::string InFolder(const std::filesystem::path& data_dir, std::string_view name) {
  std::string out = data_dir.native();
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

Status WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(Error::Errno("write credential file"));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

}  // namespace

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool IsLowerHex(std::string_view text, size_t n) {
  return text.size() == n && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

Status WriteCredentialFile(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  ZX_ASSIGN_OR_RETURN(CreatedTempFile tmp, CreateTempFile(dir, ".agent-clients-*", 0600));
  auto discard = [&](Error e) {
    ::close(tmp.fd);
    ::unlink(tmp.path.c_str());
    return Fail(std::move(e));
  };
  if (::fchmod(tmp.fd, 0600) != 0) return discard(Error::Errno("chmod credential file"));
  if (auto st = RestrictFile(tmp.path); !st) {
    LogUnrestricted(path, st.error());
    return discard(st.error());
  }
  if (auto st = WriteAll(tmp.fd, bytes); !st) return discard(st.error());
  if (::fsync(tmp.fd) != 0) return discard(Error::Errno("sync credential file"));
  if (::close(tmp.fd) != 0) {
    ::unlink(tmp.path.c_str());
    return Fail(Error::Errno("close credential file"));
  }
  if (::rename(tmp.path.c_str(), path.c_str()) != 0) {
    Error e = Error::Errno("replace credential file");
    ::unlink(tmp.path.c_str());
    return Fail(std::move(e));
  }
  (void)SyncDir(dir);
  return Ok();
}

void RestrictExisting(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  (void)::chmod(path.c_str(), 0600);
  if (auto r = RestrictFile(path); !r) LogUnrestricted(path, r.error());
}

Result<std::string> EnsureOwnerToken(const std::filesystem::path& data_dir) {
  std::filesystem::path path = InFolder(data_dir, kOwnerTokenFile);
  if (std::string token = ReadToken(path, kOwnerTokenHex); !token.empty()) return token;
  ZX_ASSIGN_OR_RETURN(std::string token, RandomHex(kOwnerTokenHex / 2));
  ZX_RETURN_IF_ERROR(WriteCredentialFile(path, token));
  return token;
}

bool OwnerTokenMatches(const std::filesystem::path& data_dir, std::string_view presented) {
  if (data_dir.empty()) return false;
  // The first check makes the token, whatever was presented.
  auto expected = EnsureOwnerToken(data_dir);
  return expected && !presented.empty() && ConstantTimeEqual(presented, *expected);
}

bool HostTokenMatches(const std::filesystem::path& data_dir, std::string_view presented_in,
                      const EnvLookup& env) {
  std::string presented = Trim(presented_in);
  if (presented.empty()) return false;
  std::string expected = Trim(env ? env(kEnvZolvexAgentHostToken) : std::string());
  if (expected.empty()) {
    if (data_dir.empty()) return false;
    expected = ReadToken(InFolder(data_dir, kHostTokenFile), kHostTokenHex);
  }
  return !expected.empty() && ConstantTimeEqual(presented, expected);
}

void EnsureAgentCredentials(const std::filesystem::path& data_dir) {
  if (Trim(data_dir.string()).empty()) return;
  for (const char* name : {kOwnerTokenFile, kHostTokenFile, kClientRegistryFile}) {
    RestrictExisting(data_dir / name);
  }
  if (auto owner = EnsureOwnerToken(data_dir); !owner) {
    ProcessLogger("agentops").Warn("无法准备 owner 凭据：" + owner.error().Text());
    return;
  }
  auto host = data_dir / kHostTokenFile;
  if (!ReadToken(host, kHostTokenHex).empty()) return;
  auto token = RandomHex(kHostTokenHex / 2);
  if (!token) return;
  if (auto st = WriteCredentialFile(host, *token); !st) {
    ProcessLogger("agentops").Warn("无法写入助手宿主凭据：" + st.error().Text());
  }
}

}  // namespace zolvex::agentops
