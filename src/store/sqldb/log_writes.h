// Joins the write-ahead log's small writes into large ones.
//
// SQLite appends each logged page to the log as two writes: the frame's
// 24-byte header, then the page. A transaction of megabytes (a canvas and
// its history snapshot) is thousands of frames, so the commit makes twice
// as many system calls, each of which makes the kernel prepare and dirty
// the page-cache pages it straddles again; that costs several times the
// copying itself. The file system here is SQLite's own (unix) with one
// change for log files: consecutive frames are gathered in memory and
// written with one call, and always before SQLite could rely on them being
// in the file: before the log is read, synced, truncated, measured or
// closed, before a write elsewhere in it, and as soon as a commit frame
// (whose header names the database's size) has been gathered, inside the
// write SQLite makes of it, so a failure is that write's failure and no
// other connection is shown a commit whose frames are not in the file.
// Writes of any other shape, and every other file, pass straight through.
//
// Threading contract: the name is registered once, on first use, from any
// thread. Each open log file belongs to one connection, which SQLite only
// uses from one thread at a time.
#pragma once

namespace zolvex::sqldb {

// The name to open connections with (sqlite3_open_v2's last argument);
// null when the system's file system could not be found, so that SQLite's
// default is used.
const char* LogWritesVfsName();

}  // namespace zolvex::sqldb
