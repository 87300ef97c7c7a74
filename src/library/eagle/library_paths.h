// Files of an Eagle library on disk. Eagle keeps each item in the folder
// images/<item id>.info of the library folder, beside a thumbnail whose
// name holds "_thumbnail" and a metadata.json. Eagle tells us where the
// library and an item's thumbnail are; these functions make sure that
// whatever it says, we read only a plain file inside that item's folder,
// with every symbolic link resolved before the check and the final open
// refusing a link.
//
// Pure functions over the file system; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/kernel/error.h"

namespace zolvex::eagle {

// An open file, closed when the handle goes.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle() { Reset(); }
  FileHandle(FileHandle&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  // Hands the descriptor over; the handle no longer closes it.
  int Release() { return std::exchange(fd_, -1); }
  void Reset();

 private:
  int fd_ = -1;
};

// One file of the library, open for reading.
struct File {
  std::string path;  // resolved
  std::string name;  // base name
  int64_t size = 0;
  std::string mime_type;
  FileHandle body;
};

// An item id Eagle could have made: not blank, no white space at its ends,
// not "." or "..", none of / \ : ? * & < > |, no control character or DEL,
// valid UTF-8.
bool ValidItemID(std::string_view id);

// The path made lexical: doubled "/", "." and ".." resolved, no trailing
// "/"; "." for an empty path.
std::string CleanPath(std::string_view path);

// The library folder with every link resolved; it must be an absolute path
// to an existing folder.
Result<std::string> CanonicalLibraryRoot(std::string_view library_path);

// The resolved path of the item's original file: the thumbnail's name
// without "_thumbnail" when that file exists, else the first other file of
// the item folder in byte order of the resolved paths.
Result<std::string> OriginalPath(std::string_view thumbnail_path, std::string_view item_id,
                                 std::string_view library_path);

// The resolved path of the thumbnail, which must be a file inside the
// item's folder.
Result<std::string> ThumbnailInsideLibrary(std::string_view thumbnail_path,
                                           std::string_view item_id, std::string_view library_path);

// Opens a resolved path without following a link at its end; anything but
// a plain file fails with `message`. The type comes from the program's
// media type table ("application/octet-stream" when unknown).
Result<File> OpenLocalFile(const std::string& path, std::string_view message);

}  // namespace zolvex::eagle
