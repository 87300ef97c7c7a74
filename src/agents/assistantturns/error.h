// The refusal of the assistant turn ledger: a reason word for programs and a
// Chinese message for the user. It travels inside a zolvex::Error as that
// link's typed detail; the assistant routes find it with FindTurnError and
// answer its reason and message. Plain errors stay for internal failures.
//
// Plain values and pure functions: safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/kernel/error.h"

namespace zolvex::assistantturns {

struct Error {
  std::string reason;
  std::string message;

  // The message, or the reason when the message is blank.
  std::string Text() const;
  // The chain link carrying this refusal; `cause` stays reachable behind it.
  zolvex::Error ToError(const zolvex::Error* cause = nullptr) const;
  operator zolvex::Error() const { return ToError(); }
};

// The package's Fail overloads sit beside the kernel's, which a name in this
// namespace would otherwise hide.
using zolvex::Fail;
inline std::unexpected<zolvex::Error> Fail(const Error& e) { return zolvex::Fail(e.ToError()); }

// The ledger refusal along the chain, or nullptr.
const Error* FindTurnError(const zolvex::Error& e);

inline constexpr std::string_view kReasonTurnFileCorrupt = "turn_file_corrupt";
inline constexpr std::string_view kMessageTurnFileCorrupt = "轮次记录损坏，已保留现场";

// The ledger has no store to keep receipts and undo snapshots in.
inline constexpr char kMessageReceiptsUnavailable[] = "助手操作回执不可用，已保留撤销快照";

// A stored turn that cannot be decoded; the row is left as it is.
zolvex::Error CorruptTurn(const zolvex::Error* cause = nullptr);

}  // namespace zolvex::assistantturns
