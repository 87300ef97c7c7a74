// What the operation reads on the read connections found, kept between
// calls for as long as the file is unchanged: a task's stored state, a
// canvas's row form and the form an outside caller is shown, the reads
// outside agents repeat while they wait on a task or follow a canvas.
//
// SQLite's data_version on a connection changes when another connection,
// of this process or of any other (the command line, a second program on
// the same file), has committed since that connection's last read; the
// connection's own row changes are counted apart (a read connection, opened
// read-only, makes none). A kept read is
// handed out only to a snapshot of the same open connection that reads the
// same data_version; any commit anywhere in the file, whatever it touched,
// makes every read kept from before it unusable. What is not in the file
// (a download's live progress) is never kept: callers add it afresh.
//
// Each connection counts on its own, so reads are kept per connection. The
// memo holds at most a few hundred reads and a few megabytes of canvas
// text; past that it starts again empty.
//
// Threading contract: safe from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "store/model/task_records.h"
#include "store/repository/core/repository.h"

namespace zolvex::app {

class ReadMemo {
 public:
  // Which open connection a snapshot was read on, and the file's state it
  // saw.
  struct Stamp {
    uint64_t connection = 0;
    int64_t data_version = 0;
    int64_t own_changes = 0;
  };
  // The stamp of the read snapshot `reader` is bound to; nullopt when it is
  // not bound to an open transaction of its own (a savepoint, the root
  // handle) or the counter cannot be read, and then nothing is kept.
  static std::optional<Stamp> StampOf(const repository::Repository& reader);

  // Canvas row forms longer than this are read each time.
  static constexpr size_t kLargestCanvas = 256 * 1024;

  std::optional<model::Task> TaskState(const Stamp& stamp, std::string_view user_id,
                                       std::string_view task_id) const;
  void KeepTaskState(const Stamp& stamp, std::string_view user_id, std::string_view task_id,
                     model::Task state);
  std::optional<std::string> Canvas(const Stamp& stamp, std::string_view user_id,
                                    std::string_view zadavu_id) const;
  void KeepCanvas(const Stamp& stamp, std::string_view user_id, std::string_view zadavu_id,
                  std::string text);
  // The canvas as outside callers are shown it, kept beside its row form
  // under the same stamp and limits.
  std::optional<std::string> ClientCanvas(const Stamp& stamp, std::string_view user_id,
                                          std::string_view zadavu_id) const;
  void KeepClientCanvas(const Stamp& stamp, std::string_view user_id, std::string_view zadavu_id,
                        std::string text);

 private:
  template <class T>
  struct Kept {
    Stamp stamp;
    T value;
    bool Matches(const Stamp& now) const {
      return stamp.connection == now.connection && stamp.data_version == now.data_version &&
             stamp.own_changes == now.own_changes;
    }
  };
  using Texts = std::unordered_map<std::string, Kept<std::string>>;
  static std::string Key(const Stamp& stamp, std::string_view user_id, std::string_view id);
  std::optional<std::string> Text(const Texts& texts, const Stamp& stamp, std::string_view user_id,
                                  std::string_view id) const;
  void KeepText(Texts& texts, const Stamp& stamp, std::string_view user_id, std::string_view id,
                std::string text);

  static constexpr size_t kMostReads = 512;
  static constexpr size_t kMostCanvasBytes = 4u << 20;

  mutable std::mutex mu_;
  std::unordered_map<std::string, Kept<model::Task>> tasks_;
  Texts canvases_;
  Texts client_canvases_;
  // The text of both kinds of canvas kept.
  size_t canvas_bytes_ = 0;
};

}  // namespace zolvex::app
