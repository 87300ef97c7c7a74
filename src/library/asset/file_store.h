// The local file store of stored media and the rules around its objects.
//
// FileStore keeps every object under one root, the folder "resources" of
// the data folder. Every open, status read, write and delete resolves the
// key beneath a descriptor of that root with openat2(RESOLVE_BENEATH |
// RESOLVE_NO_MAGICLINKS), so neither a symbolic link planted inside the
// root nor a change between a check and an open can reach a file outside
// it. Writes go to an exclusively created temporary file in the target
// folder, are flushed and renamed over the target, and the folder is
// flushed: readers see the old file or the whole new one.
//
// Also here: object keys and their layout, kinds, media types and
// extensions (a fixed registry, so results never depend on the packages
// installed), upload keys, and the single byte range of a read.
//
// FileStore holds only its root and may be used from any thread; the free
// functions keep no state.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/app_error.h"
#include "base/kernel/clock.h"
#include "base/kernel/error.h"
#include "library/asset/body.h"

namespace zolvex::asset {

inline const Error kErrStoreNotInitialized = Error::New("local resource store is not initialized");
inline const Error kErrObjectKeyInvalid = Error::New("local resource object key is invalid");
inline const Error kErrBodyNil = Error::New("local resource body is nil");
inline const Error kErrPathEscapesRoot = Error::New("local resource path escapes its root");
inline const Error kErrParentMissing = Error::New("local resource parent does not exist");
inline const Error kErrPathIsDirectory = Error::New("local resource path points to a directory");

// A missing object (ENOENT or ENOTDIR somewhere along the chain).
bool IsNotFound(const Error& e);

// The object store port of the asset service.
class BlobStore {
 public:
  virtual ~BlobStore() = default;
  virtual Status Write(std::string_view key, Body* body) const = 0;
  virtual Result<std::unique_ptr<FileBody>> Open(std::string_view key) const = 0;
  // Ok when a regular file is there.
  virtual Status Exists(std::string_view key) const = 0;
  // Ok when the file is gone afterwards.
  virtual Status Delete(std::string_view key) const = 0;
};

class FileStore final : public BlobStore {
 public:
  ~FileStore() override;
  // Rooted at data_dir/"resources"; the folder need not exist yet.
  static std::shared_ptr<FileStore> New(std::string_view data_dir);
  // A store on exactly this root (made canonical); tests and tools.
  static std::shared_ptr<FileStore> AtRoot(std::string_view root);

  const std::string& root() const { return root_; }

  Status Write(std::string_view key, Body* body) const override;
  Result<std::unique_ptr<FileBody>> Open(std::string_view key) const override;
  Status Exists(std::string_view key) const override;
  Status Delete(std::string_view key) const override;

  // The cleaned relative form of a key, or kErrObjectKeyInvalid.
  static Result<std::string> CleanKey(std::string_view key);

 private:
  explicit FileStore(std::string root) : root_(std::move(root)) {}
  // A descriptor of the root, opened once it exists and kept: every key
  // resolves beneath it, and reads skip walking the root's own path.
  // verify_path reopens it when another folder now stands at the path.
  Result<int> RootFd(bool verify_path) const;

  std::string root_;
  mutable std::mutex root_mu_;
  mutable int root_fd_ = -1;  // guarded by root_mu_
};

// The path made absolute and cleaned, with its longest existing prefix
// resolved through symbolic links and the rest appended as written.
std::string CanonicalPath(std::string_view path);

// Trimmed; every character but ASCII letters, digits, "-" and "_" becomes
// "-", then leading and trailing "-" go. Never "." or "..".
std::string SafeObjectSegment(std::string_view value);

// users/<user>/<kind>/<yyyy>/<mm>/<dd>/<new id><extension>, the date in
// local time.
std::string ObjectKey(std::string_view user_id, std::string_view kind, std::string_view file_name,
                      std::string_view media_type, TimePoint moment);
// "image", "video", "audio" or "file".
std::string NormalizeKind(std::string_view kind, std::string_view media_type);
// With its leading dot.
std::string FileExtension(std::string_view file_name, std::string_view media_type,
                          std::string_view kind);
// Without a dot; "bin" when no rule fits.
std::string ExtensionFromMimeType(std::string_view media_type);
// The registry's type of an extension (without dot, any case), or "".
std::string MediaTypeByExtension(std::string_view extension);
// body may be null; a given body is left at its start.
std::string DetectUploadedMimeType(Body* body, std::string_view file_name,
                                   std::string_view declared);

// SHA-256 of the trimmed first key as 64 lower-case hex characters; none
// for no key or a blank one.
std::optional<std::string> NormalizedUploadKey(const std::vector<std::string>& keys);
// The keys when the first is not blank, else a list of one new row id.
std::vector<std::string> EnsureUploadIdentity(const std::vector<std::string>& keys);

// "bytes=<first>-<last>" or "" when the header is not one usable range.
std::string NormalizeSingleByteRange(std::string_view header);
struct ByteRange {
  int64_t first = 0;
  int64_t last = 0;
};
std::optional<ByteRange> ParseNormalizedByteRange(std::string_view range, int64_t size);

AppError UnreadableAssetDocument(std::string_view kind);
AppError UploadChunkIncomplete(int index);
AppError UploadChunkTooLarge(int index);

}  // namespace zolvex::asset
