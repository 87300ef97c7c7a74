/*
 * Creates and reads the workspace key file, and seals and opens values under that key with
 * AES-256-GCM through OpenSSL. Both encrypting calls obtain the key from Key, which makes the file
 * if it is missing, then go through SealParts, which writes prefix, nonce, ciphertext and tag into
 * one buffer. Both decrypting calls check the prefix, read the key file without creating it, and
 * hand the rest to Open, which returns plain bytes only after the tag matches. The text form
 * differs from the byte form by base64 around the sealed bytes.
 */
#include "base/localcrypto/local_crypto.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/kernel/base64.h"
#include "base/kernel/files.h"
#include "base/kernel/random.h"

namespace zolvex::localcrypto {
namespace {

// 12 bytes is the GCM nonce length OpenSSL assumes by default, so no call sets it; another size
// would need one on both the sealing and the opening side.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// EVP takes int lengths; large secrets go through in chunks.
constexpr size_t kChunk = size_t{1} << 30;

// Built on the first call, which C++ makes thread-safe, so it does not depend on the
// initialisation order of other static objects.
std::mutex& KeyLock() {
  static std::mutex lock;
  return lock;
}

// Reads the key file; a missing file is the open's ENOENT error.
Result<WorkspaceKey> ReadKeyFile(const fs::path& path) {
  auto data = ReadFileLimited(path, sizeof(WorkspaceKey));
  if (!data) {
    // A file that is too long gets the same error as one that is too short, so callers see one
    // error for a wrong length.
    if (data.error().Is(kErrFileTooLarge)) return Fail(kErrKeyLength);
    return Fail(data.error());
  }
  if (data->size() != sizeof(WorkspaceKey)) return Fail(kErrKeyLength);
  WorkspaceKey key;
  std::copy(data->begin(), data->end(), key.begin());
  return key;
}

// The folder and every missing parent, each 0700.
Status MakeKeyDirs(const fs::path& dir) {
  std::vector<fs::path> missing;
  // Climbs from the folder until a path exists, collecting the missing ones. A relative path ends
  // at the empty parent; the root is its own parent, which the check at the end of the loop
  // catches.
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  // The list runs from child to parent, so it is walked backwards: mkdir needs the parent to
  // exist. EEXIST is accepted because another process may create the same folder between the stat
  // and this call.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail(Error::Errno("mkdir " + it->string()));
    }
  }
  return Ok();
}

Status WriteWhole(int fd, const WorkspaceKey& key, const fs::path& path) {
  size_t done = 0;
  // write may take fewer bytes than asked for, so the loop goes on from `done`; an interrupted
  // call is repeated.
  while (done < key.size()) {
    ssize_t n = ::write(fd, key.data() + done, key.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Errno("write " + path.string()));
    }
    done += static_cast<size_t>(n);
  }
  return Ok();
}

// Writes the key to a temporary file beside the target and flushes it.
Result<fs::path> WriteTempKey(const fs::path& dir, const WorkspaceKey& key) {
  std::string name = (dir / (std::string(kKeyFileName) + ".tmp-XXXXXX")).string();
  // mkostemp replaces the X's inside `name` itself, so the path is taken from it only afterwards.
  // O_CLOEXEC keeps the descriptor from programs started by exec.
  int fd = ::mkostemp(name.data(), O_CLOEXEC);  // 0600
  if (fd < 0) return Fail(Error::Errno("create temporary key file in " + dir.string()));
  fs::path tmp = name;
  Status st = WriteWhole(fd, key, tmp);
  // The flush has to come before the publish, or a crash could leave the final name on a file
  // whose bytes never reached the disk. The close runs in every case, and the first error is the
  // one kept.
  if (st && ::fsync(fd) != 0) st = Fail(Error::Errno("sync " + tmp.string()));
  if (::close(fd) != 0 && st) st = Fail(Error::Errno("close " + tmp.string()));
  if (!st) {
    ::unlink(tmp.c_str());
    return Fail(st.error());
  }
  return tmp;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Also returned when no nonce could be drawn or a cipher step fails.
const Error kErrCipher = Error::New("AES-256-GCM is unavailable");

// prefix || nonce || AES-256-GCM(the parts, one after another) || tag. The
// buffer is sized once and written in place: a sealed request body runs to
// 64 MiB, and a zero-filled copy first would touch it twice.
Result<std::string> SealParts(const WorkspaceKey& key, std::string_view prefix,
                              std::span<const std::string_view> parts) {
  size_t total = 0;
  for (std::string_view part : parts) total += part.size();
  std::string out;
  bool ok = true;
  // GCC 12's library hands the operation the capacity, not the size asked
  // for: the size is ours to give back.
  const size_t n = prefix.size() + kNonceSize + total + kTagSize;
  out.resize_and_overwrite(n, [&](char* p, size_t) {
    std::copy(prefix.begin(), prefix.end(), p);
    auto* bytes = reinterpret_cast<uint8_t*>(p + prefix.size());
    // The nonce is drawn straight into its place in the output, and the cipher reads it from
    // there. It must be new for each message: repeating one under the same key breaks both the
    // secrecy and the authentication of GCM.
    if (!RandomBytes({bytes, kNonceSize})) {
      ok = false;
      return n;
    }
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), bytes) != 1) {
      ok = false;
      return n;
    }
    uint8_t* dst = bytes + kNonceSize;
    // Encrypting the parts in turn gives the same ciphertext as encrypting them joined, since the
    // cipher carries its state along. GCM output is as long as its input, so `dst` stays within
    // the size computed above. Empty parts skip the inner loop.
    for (std::string_view part : parts) {
      const auto* in = reinterpret_cast<const uint8_t*>(part.data());
      for (size_t off = 0; off < part.size(); off += kChunk) {
        int len = 0;
        int m = static_cast<int>(std::min(kChunk, part.size() - off));
        if (EVP_EncryptUpdate(ctx.get(), dst, &len, in + off, m) != 1) {
          ok = false;
          return n;
        }
        dst += len;
      }
    }
    int len = 0;
    // The final step adds no bytes in GCM, but it has to run before the tag can be fetched; the
    // tag then fills the last 16 bytes.
    if (EVP_EncryptFinal_ex(ctx.get(), dst, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, dst + len) != 1) {
      ok = false;
    }
    return n;
  });
  // After a failure the buffer is dropped here, so its contents do not reach the caller.
  if (!ok) return Fail(kErrCipher);
  return out;
}

Result<std::string> Seal(const WorkspaceKey& key, std::string_view secret) {
  const std::string_view parts[] = {secret};
  return SealParts(key, {}, parts);
}

Result<std::string> Open(const WorkspaceKey& key, std::string_view sealed) {
  // 28 bytes is the shortest sealed value, a nonce and a tag around an empty secret; this check
  // also keeps the subtraction below from wrapping.
  if (sealed.size() < kNonceSize + kTagSize) return Fail(kErrOpenFailed);
  const auto* nonce = reinterpret_cast<const uint8_t*>(sealed.data());
  std::string_view body = sealed.substr(kNonceSize, sealed.size() - kNonceSize - kTagSize);
  // Copied because the OpenSSL control call takes a pointer to non-const data.
  std::string tag(sealed.substr(sealed.size() - kTagSize));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1) {
    return Fail(kErrCipher);
  }
  std::string out;
  bool ok = true;
  const size_t n = body.size();
  out.resize_and_overwrite(n, [&](char* p, size_t) {
    auto* dst = reinterpret_cast<uint8_t*>(p);
    const auto* in = reinterpret_cast<const uint8_t*>(body.data());
    for (size_t off = 0; off < n; off += kChunk) {
      int len = 0;
      int m = static_cast<int>(std::min(kChunk, n - off));
      if (EVP_DecryptUpdate(ctx.get(), dst + off, &len, in + off, m) != 1) {
        ok = false;
        return n;
      }
    }
    return n;
  });
  if (!ok) return Fail(kErrCipher);
  int len = 0;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1) {
    return Fail(kErrCipher);
  }
  // This step compares the tag. Until it succeeds the bytes in `out` are unverified, so they must
  // not be returned or used earlier; on a mismatch they are discarded.
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<uint8_t*>(out.data()) + out.size(), &len) !=
      1) {
    return Fail(kErrOpenFailed);
  }
  return out;
}

// Temporary key files of this user last changed before `cutoff`. Errors
// are ignored: a leftover costs nothing but its 32 bytes.
void RemoveStrayTempKeys(const fs::path& dir, TimePoint cutoff) {
  const std::string prefix = std::string(kKeyFileName) + ".tmp-";
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link is skipped instead of being judged by
    // its target.
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid()) {
      continue;
    }
    TimePoint changed(std::chrono::duration_cast<TimePoint::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (changed < cutoff) ::unlink(entry.path().c_str());
  }
}

}  // namespace

Result<WorkspaceKey> Key(const fs::path& data_dir, const Clock& clock) {
  // Held for the whole call, so a second thread waits and then finds the file the first one made.
  std::lock_guard<std::mutex> hold(KeyLock());
  const fs::path path = data_dir / kKeyFileName;
  auto existing = ReadKeyFile(path);
  // Only a missing file leads to creation. Any other failure, such as a refused read or a wrong
  // length, is returned, because a new key could not open values already sealed under the old one.
  if (existing || !existing.error().HasErrno(ENOENT)) return existing;

  ZX_RETURN_IF_ERROR(MakeKeyDirs(data_dir));
  RemoveStrayTempKeys(data_dir, clock.Now() - std::chrono::minutes(1));
  WorkspaceKey key;
  ZX_RETURN_IF_ERROR(RandomBytes(key));
  ZX_ASSIGN_OR_RETURN(fs::path tmp, WriteTempKey(data_dir, key));
  ZX_ASSIGN_OR_RETURN(bool published, PublishNoReplace(tmp, path));
  // Another process made the key meanwhile; its file was whole when it
  // appeared.
  if (!published) return ReadKeyFile(path);
  // Flushes the folder entry too, so that a key handed out for sealing is still found under its
  // name after a crash.
  ZX_RETURN_IF_ERROR(SyncDir(data_dir));
  return key;
}

Result<std::string> Encrypt(const fs::path& data_dir, std::string_view secret) {
  if (secret.empty()) return std::string();
  ZX_ASSIGN_OR_RETURN(WorkspaceKey key, Key(data_dir));
  ZX_ASSIGN_OR_RETURN(std::string sealed, Seal(key, secret));
  // A 5-byte secret is sealed to 12 + 5 + 16 = 33 bytes, which is 44 base64 characters and 51 with
  // the prefix.
  return std::string(kSealedPrefix) + Base64Encode(sealed);
}

Result<std::string> Decrypt(const fs::path& data_dir, std::string_view sealed) {
  if (sealed.empty()) return std::string();
  if (!sealed.starts_with(kSealedPrefix)) return Fail(kErrSealedFormat);
  auto raw = Base64Decode(sealed.substr(kSealedPrefix.size()));
  if (!raw) return Fail(kErrSealedFormat);
  // ReadKeyFile is used instead of Key, because a newly made key could not open an existing value.
  // The format is checked first, so malformed text is reported as such even without a key file.
  ZX_ASSIGN_OR_RETURN(WorkspaceKey key, ReadKeyFile(data_dir / kKeyFileName));
  // Fewer than 12 bytes give the length error; 12 to 27 pass here and fail in Open with
  // kErrOpenFailed.
  if (raw->size() < kNonceSize) return Fail(kErrSealedLength);
  return Open(key, *raw);
}

Result<std::string> EncryptBytes(const fs::path& data_dir,
                                 std::span<const std::string_view> parts) {
  // Unlike Encrypt there is no shortcut for empty input: no parts at all still give 35 bytes, the
  // prefix, nonce and tag.
  ZX_ASSIGN_OR_RETURN(WorkspaceKey key, Key(data_dir));
  return SealParts(key, kSealedBytesPrefix, parts);
}

Result<std::string> DecryptBytes(const fs::path& data_dir, std::string_view sealed) {
  if (!sealed.starts_with(kSealedBytesPrefix)) return Fail(kErrSealedFormat);
  ZX_ASSIGN_OR_RETURN(WorkspaceKey key, ReadKeyFile(data_dir / kKeyFileName));
  // A value too short after its prefix gets kErrOpenFailed from Open. The substr is a view, so the
  // sealed body is not copied before decryption.
  return Open(key, sealed.substr(kSealedBytesPrefix.size()));
}

}  // namespace zolvex::localcrypto
