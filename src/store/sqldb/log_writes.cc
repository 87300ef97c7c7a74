/*
 * Registers a SQLite file system layered over the default one, which joins the small writes of a
 * write-ahead log into larger ones. Open sets up a wrapper around the lower file and marks logs;
 * for those, Write collects adjoining frame headers and pages in a buffer that Flush hands down in
 * one call. A commit frame, a break in the run or a full buffer causes a flush, and so do reads,
 * size queries, truncation, syncs, file controls and closing, which need the file below to be
 * current. Other files pass straight through.
 */
#include "store/sqldb/log_writes.h"

#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace zolvex::sqldb {
namespace {

// The log's own header, then frames of a 24-byte header and a page.
constexpr sqlite3_int64 kLogHeaderBytes = 32;
constexpr int kFrameHeaderBytes = 24;
// About thirty frames of 4 KiB pages a write, under the 128 KiB that
// SQLite's own file system writes in one call at most; held only by a
// connection that writes the log, and only while it is open.
constexpr size_t kGatherBytes = 124 * 1024;

// SQLite allocates this together with the lower file's handle, so real points into the same block
// and is never freed separately. The first length bytes of gathered belong at file offset start;
// start means nothing while length is 0.
struct File {
  sqlite3_file base;  // first: SQLite sees this
  sqlite3_file* real;
  bool log;
  char* gathered;
  size_t length;
  sqlite3_int64 start;
  // Where the last gathered frame header ends, when the write after it is
  // expected to be its page; -1 otherwise.
  sqlite3_int64 header_end;
  bool commit_frame;
};

// vfs.pAppData points back to the Layer and vfs.zName into name, so a registered Layer must
// neither move nor have its name changed.
struct Layer {
  sqlite3_vfs vfs;
  sqlite3_vfs* below;
  std::string name;
};

sqlite3_vfs* Below(sqlite3_vfs* vfs) { return static_cast<Layer*>(vfs->pAppData)->below; }
File* Of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }

int Flush(File* f) {
  f->header_end = -1;
  if (f->length == 0) return SQLITE_OK;
  const size_t n = f->length;
  // Cleared before the write, so a failed write is not repeated by the next flush; its code goes
  // to whichever call caused the flush.
  f->length = 0;
  return f->real->pMethods->xWrite(f->real, f->gathered, static_cast<int>(n), f->start);
}

int Close(sqlite3_file* file) {
  File* f = Of(file);
  // A flush error does not stop the buffer from being freed or the lower file from being closed,
  // and it is reported ahead of the close's own result.
  int rc = f->log ? Flush(f) : SQLITE_OK;
  std::free(f->gathered);
  f->gathered = nullptr;
  const int closed = f->real->pMethods->xClose(f->real);
  return rc != SQLITE_OK ? rc : closed;
}

int Read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  File* f = Of(file);
  if (f->log) {
    // The bytes asked for may still be in the buffer only.
    if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  }
  return f->real->pMethods->xRead(f->real, out, amount, offset);
}

int Write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  File* f = Of(file);
  if (!f->log) return f->real->pMethods->xWrite(f->real, data, amount, offset);
  // The log's own header sits at offset 0, so it counts as neither header nor page and goes
  // straight down after a flush.
  const bool header = amount == kFrameHeaderBytes && offset >= kLogHeaderBytes;
  // A page is known by its offset alone: after a frame header at 32, header_end is 56, and a write
  // at 56 is its page. With 4096-byte pages the next header follows at 4152.
  const bool page = !header && f->header_end >= 0 && offset == f->header_end;
  const bool follows = f->length > 0 && offset == f->start + static_cast<sqlite3_int64>(f->length);
  // With 4 KiB pages a frame takes 4120 bytes, so 30 frames fill 123600 of the 126976. The 31st
  // header still fits but its page does not: the header goes down with the flush and the page
  // starts the next run.
  if ((!header && !page) || (f->length > 0 && !follows) ||
      f->length + static_cast<size_t>(amount) > kGatherBytes) {
    const bool commit = page && f->commit_frame;
    if (int rc = Flush(f); rc != SQLITE_OK) return rc;
    if (!header && !page) return f->real->pMethods->xWrite(f->real, data, amount, offset);
    // Too big for even an empty buffer. Everything gathered earlier has just been flushed, so the
    // order of writes holds.
    if (static_cast<size_t>(amount) > kGatherBytes) {
      return f->real->pMethods->xWrite(f->real, data, amount, offset);
    }
    if (page) {
      // The flush forgot the header the page belongs to, not the frame.
      f->header_end = offset;
      f->commit_frame = commit;
    }
  }
  // Allocated on the first write worth gathering and kept until Close. If memory is short,
  // header_end stays -1 and writes go down one by one.
  if (f->gathered == nullptr) {
    f->gathered = static_cast<char*>(std::malloc(kGatherBytes));
    if (f->gathered == nullptr) {
      if (int rc = Flush(f); rc != SQLITE_OK) return rc;
      return f->real->pMethods->xWrite(f->real, data, amount, offset);
    }
  }
  if (f->length == 0) f->start = offset;
  std::memcpy(f->gathered + f->length, data, static_cast<size_t>(amount));
  f->length += static_cast<size_t>(amount);
  if (header) {
    // Bytes 4-7 of a frame header hold the database's size in pages after
    // a commit, and zero in every other frame.
    const auto* h = static_cast<const unsigned char*>(data);
    // Any nonzero byte will do, so byte order does not matter: a size of 300 pages is stored as 0,
    // 0, 1, 44 and marks a commit.
    f->commit_frame = (h[4] | h[5] | h[6] | h[7]) != 0;
    f->header_end = offset + amount;
    return SQLITE_OK;
  }
  f->header_end = -1;
  if (f->commit_frame) {
    f->commit_frame = false;
    // Other connections read the log through their own handles, so a commit's frames must be in
    // the file before SQLite publishes them in the shared index.
    return Flush(f);
  }
  return SQLITE_OK;
}

int Truncate(sqlite3_file* file, sqlite3_int64 size) {
  File* f = Of(file);
  if (f->log) {
    // Bytes flushed after the cut could make the file grow again.
    if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  }
  return f->real->pMethods->xTruncate(f->real, size);
}

int Sync(sqlite3_file* file, int flags) {
  File* f = Of(file);
  if (f->log) {
    // A sync covers only what has reached the file below.
    if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  }
  return f->real->pMethods->xSync(f->real, flags);
}

int FileSize(sqlite3_file* file, sqlite3_int64* size) {
  File* f = Of(file);
  if (f->log) {
    if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  }
  return f->real->pMethods->xFileSize(f->real, size);
}

int Lock(sqlite3_file* file, int level) {
  return Of(file)->real->pMethods->xLock(Of(file)->real, level);
}
int Unlock(sqlite3_file* file, int level) {
  return Of(file)->real->pMethods->xUnlock(Of(file)->real, level);
}
int CheckReservedLock(sqlite3_file* file, int* out) {
  return Of(file)->real->pMethods->xCheckReservedLock(Of(file)->real, out);
}

int FileControl(sqlite3_file* file, int op, void* arg) {
  File* f = Of(file);
  if (f->log) {
    if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  }
  return f->real->pMethods->xFileControl(f->real, op, arg);
}

int SectorSize(sqlite3_file* file) { return Of(file)->real->pMethods->xSectorSize(Of(file)->real); }
int DeviceCharacteristics(sqlite3_file* file) {
  return Of(file)->real->pMethods->xDeviceCharacteristics(Of(file)->real);
}

// The shared-memory index and memory mapping are the database file's and
// go straight to SQLite's own; they exist only where the file below has
// them (its methods' version).
int ShmMap(sqlite3_file* file, int page, int size, int extend, void volatile** out) {
  sqlite3_file* r = Of(file)->real;
  // A version 1 method table ends before this member, so it must not even be read.
  if (r->pMethods->iVersion < 2) return SQLITE_IOERR_SHMMAP;
  return r->pMethods->xShmMap(r, page, size, extend, out);
}
int ShmLock(sqlite3_file* file, int offset, int n, int flags) {
  sqlite3_file* r = Of(file)->real;
  if (r->pMethods->iVersion < 2) return SQLITE_IOERR_SHMLOCK;
  return r->pMethods->xShmLock(r, offset, n, flags);
}
void ShmBarrier(sqlite3_file* file) {
  sqlite3_file* r = Of(file)->real;
  if (r->pMethods->iVersion >= 2) r->pMethods->xShmBarrier(r);
}
int ShmUnmap(sqlite3_file* file, int remove) {
  sqlite3_file* r = Of(file)->real;
  if (r->pMethods->iVersion < 2) return SQLITE_OK;
  return r->pMethods->xShmUnmap(r, remove);
}
int Fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  sqlite3_file* r = Of(file)->real;
  if (r->pMethods->iVersion < 3) {
    *out = nullptr;
    // A null pointer with SQLITE_OK tells SQLite to use xRead instead.
    return SQLITE_OK;
  }
  return r->pMethods->xFetch(r, offset, amount, out);
}
int Unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  sqlite3_file* r = Of(file)->real;
  if (r->pMethods->iVersion < 3) return SQLITE_OK;
  return r->pMethods->xUnfetch(r, offset, page);
}

// Claims version 3 whatever the lower file offers, which is why the shared-memory and mapping
// functions check its version themselves.
const sqlite3_io_methods kMethods = {
    3,
    Close,
    Read,
    Write,
    Truncate,
    Sync,
    FileSize,
    Lock,
    Unlock,
    CheckReservedLock,
    FileControl,
    SectorSize,
    DeviceCharacteristics,
    ShmMap,
    ShmLock,
    ShmBarrier,
    ShmUnmap,
    Fetch,
    Unfetch,
};

// Rounds up to a multiple of 16 to keep the lower handle aligned behind File: 72 would become 80.
constexpr size_t RealOffset() { return (sizeof(File) + 15) & ~size_t{15}; }

int Open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  File* f = Of(file);
  std::memset(f, 0, sizeof(File));
  f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + RealOffset());
  f->header_end = -1;
  sqlite3_vfs* below = Below(vfs);
  const int rc = below->xOpen(below, name, f->real, flags, out_flags);
  // SQLite calls xClose after a failed open too if the methods are set, so the wrapper sets its
  // own exactly when the lower file has some.
  if (f->real->pMethods == nullptr) {
    f->base.pMethods = nullptr;  // nothing to close
    return rc;
  }
  f->log = (flags & SQLITE_OPEN_WAL) != 0;
  f->base.pMethods = &kMethods;
  return rc;
}

int Delete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
  return Below(vfs)->xDelete(Below(vfs), name, sync_dir);
}
int Access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  return Below(vfs)->xAccess(Below(vfs), name, flags, out);
}
int FullPathname(sqlite3_vfs* vfs, const char* name, int n, char* out) {
  return Below(vfs)->xFullPathname(Below(vfs), name, n, out);
}
void* DlOpen(sqlite3_vfs* vfs, const char* name) { return Below(vfs)->xDlOpen(Below(vfs), name); }
void DlError(sqlite3_vfs* vfs, int n, char* out) { Below(vfs)->xDlError(Below(vfs), n, out); }
void (*DlSym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
  return Below(vfs)->xDlSym(Below(vfs), handle, symbol);
}
void DlClose(sqlite3_vfs* vfs, void* handle) { Below(vfs)->xDlClose(Below(vfs), handle); }
int Randomness(sqlite3_vfs* vfs, int n, char* out) {
  return Below(vfs)->xRandomness(Below(vfs), n, out);
}
int Sleep(sqlite3_vfs* vfs, int us) { return Below(vfs)->xSleep(Below(vfs), us); }
int CurrentTime(sqlite3_vfs* vfs, double* out) { return Below(vfs)->xCurrentTime(Below(vfs), out); }
int LastError(sqlite3_vfs* vfs, int n, char* out) {
  sqlite3_vfs* b = Below(vfs);
  return b->xGetLastError != nullptr ? b->xGetLastError(b, n, out) : 0;
}
int CurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  sqlite3_vfs* b = Below(vfs);
  if (b->iVersion >= 2 && b->xCurrentTimeInt64 != nullptr) return b->xCurrentTimeInt64(b, out);
  // The older call gives Julian days, the newer one milliseconds: 2440587.5 days become
  // 210866760000000.
  double days = 0;
  const int rc = b->xCurrentTime(b, &days);
  *out = static_cast<sqlite3_int64>(days * 86400000.0);
  return rc;
}

// The layer lives as long as the process: SQLite keeps a pointer to it in
// every connection opened through it.
const char* Register(sqlite3_vfs* below) {
  if (below == nullptr) return nullptr;
  auto* layer = new Layer();
  layer->below = below;
  layer->name = std::string("zolvex-log-writes-") + below->zName;
  sqlite3_vfs& v = layer->vfs;
  v.iVersion = 2;
  // Room for File, its padding and the lower handle, in the one block that SQLite allocates per
  // open file.
  v.szOsFile = static_cast<int>(RealOffset()) + below->szOsFile;
  v.mxPathname = below->mxPathname;
  v.zName = layer->name.c_str();
  v.pAppData = layer;
  v.xOpen = Open;
  v.xDelete = Delete;
  v.xAccess = Access;
  v.xFullPathname = FullPathname;
  v.xDlOpen = DlOpen;
  v.xDlError = DlError;
  v.xDlSym = DlSym;
  v.xDlClose = DlClose;
  v.xRandomness = Randomness;
  v.xSleep = Sleep;
  v.xCurrentTime = CurrentTime;
  v.xGetLastError = LastError;
  v.xCurrentTimeInt64 = CurrentTimeInt64;
  // The 0 keeps the current default, so only connections that ask for this name use the layer.
  if (sqlite3_vfs_register(&v, 0) != SQLITE_OK) {
    delete layer;
    return nullptr;
  }
  return layer->name.c_str();
}

}  // namespace

// Registration runs once, on the first call, even with several threads, and wraps whatever file
// system is the default then. A null result, from a missing default or a failed registration, is
// kept as well.
const char* LogWritesVfsName() {
  static const char* const name = Register(sqlite3_vfs_find(nullptr));
  return name;
}

}  // namespace zolvex::sqldb
