// Sealing of workspace secrets at rest. Each workspace has one AES-256 key,
// the 32 raw bytes of the file ".settings-key" in its data folder, made by
// the first Key call that finds none and never rotated or rewritten. A sealed
// value is "enc:v1:" followed by unpadded standard base64 of
// nonce(12) || AES-256-GCM ciphertext || tag(16), with no associated data;
// any standard AES-GCM implementation given the key file opens it. Large
// binary values (a frozen request body runs to 64 MiB) are sealed the same
// way but kept as bytes: "enc:b1:" followed by nonce || ciphertext || tag
// themselves, without base64, for a BLOB column.
//
// Key creation is whole or nothing: the bytes go to a temporary file in the
// folder, are flushed, and the file is then published under the final name
// without replacing anything, so no reader ever sees a short key. One lock
// per process serialises creators; between processes the publish decides the
// race and the loser returns the winner's key. The key is read from the file
// on every call, never cached.
//
// All functions are safe from any thread and from several processes at once.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/kernel/clock.h"
#include "base/kernel/error.h"

namespace zolvex::localcrypto {

inline constexpr char kKeyFileName[] = ".settings-key";
inline constexpr std::string_view kSealedPrefix = "enc:v1:";
inline constexpr std::string_view kSealedBytesPrefix = "enc:b1:";

using WorkspaceKey = std::array<uint8_t, 32>;

// The key file holds something other than 32 bytes; it is never repaired.
inline const Error kErrKeyLength = Error::New("工作区密钥长度无效");
// The text is not "enc:v1:" and strict unpadded base64.
inline const Error kErrSealedFormat = Error::New("本地密钥密文格式无效");
// The decoded bytes are shorter than a nonce.
inline const Error kErrSealedLength = Error::New("本地密钥密文长度无效");
// Authentication failed: another workspace's key, or tampered or cut text.
inline const Error kErrOpenFailed = Error::New("本地密钥解密失败，请检查工作区密钥");

// The workspace key, creating the folder (0700) and the key file (0600) when
// the file does not exist. A creation first removes the temporary key files
// (".settings-key.tmp-*") of this user that a crash between writing and
// publishing left behind: those last changed more than a minute before
// `clock`'s now, so a creator still at work in another process keeps its
// file.
Result<WorkspaceKey> Key(const std::filesystem::path& data_dir, const Clock& clock = RealClock());
// "" for an empty secret, without touching the folder; otherwise the sealed
// text under Key(data_dir), with a fresh nonce for every call.
Result<std::string> Encrypt(const std::filesystem::path& data_dir, std::string_view secret);
// "" for an empty text; otherwise the secret of a sealed value. The key file
// is only read: a missing one fails with its ENOENT error and is not made.
Result<std::string> Decrypt(const std::filesystem::path& data_dir, std::string_view sealed);
// The parts, one after another, sealed as bytes in the "enc:b1:" form under
// Key(data_dir), with a fresh nonce for every call; the parts are read in
// place, never joined first.
Result<std::string> EncryptBytes(const std::filesystem::path& data_dir,
                                 std::span<const std::string_view> parts);
// The plain bytes of an "enc:b1:" value; kErrSealedFormat without that
// prefix. The key file is only read.
Result<std::string> DecryptBytes(const std::filesystem::path& data_dir, std::string_view sealed);

}  // namespace zolvex::localcrypto
