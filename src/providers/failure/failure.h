// The classified form of every failure on the road of a generation request.
//
// A Failure names one of 32 categories, each with a fixed Chinese reason and
// action, plus what the provider said (code, message, parameter, ids) and
// three decisions: whether the same request may be sent again at once
// (Retryable), whether a paid job may still run upstream (Uncertain), and
// whether the category rests on a structured reply or an authoritative code
// (Structured, FromCode). UserMessage() is the text a task stores and shows;
// its form ("reason。action。排查编号：任务 … · 请求 …。") is read back later,
// so it is a stored format.
//
// Everything here is a pure function over constant tables; Failure is a
// plain value. Safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zolvex::failure {

using FailureCategory = std::string;

struct Failure {
  FailureCategory category;
  std::string reason;
  std::string action;
  std::string provider_code;
  std::string provider_message;
  std::string param;
  std::string request_id;
  std::string task_id;
  int http_status = 0;
  bool retryable = false;
  bool uncertain = false;
  bool structured = false;
  bool from_code = false;
  std::string server_message;

  // The text shown to the user and stored on the task.
  std::string UserMessage() const;
};

struct CategoryCopy {
  std::string_view reason;
  std::string_view action;
};

// Every category id, in the order of the copy table.
const std::vector<std::string_view>& AllCategories();
// True for one of the 32 category ids (exact, case-sensitive).
bool IsCategory(std::string_view category);
// The copy of a category; that of "unknown" for an id outside the table.
CategoryCopy CopyOf(std::string_view category);

// The reason and action shown for f: its own trimmed reason and action when
// the reason is set, else its category's copy.
std::pair<std::string, std::string> DisplayCopy(const Failure& f);
// "排查编号：任务 <task> · 请求 <request>" with the ids that pass
// SanitizeDebugID, or "" when neither does.
std::string DebugIDLine(const Failure& f);
// Parts trimmed of blanks and of trailing "。.;；", blanks dropped, joined by
// "。"; two or more parts get a closing "。", one part none; none gives the
// copy of "unknown" as two closed sentences.
std::string JoinSentences(const std::vector<std::string>& parts);
// The normalisation every classifier applies before it returns: category
// filled, uncertainty of submission_uncertain, Retryable from the category,
// reason and action from the server message or the copy. Idempotent.
Failure NormalizeFailure(Failure f);
// The trimmed id when it is fit to show (6 to 80 characters of letters,
// digits and "._:-", starting with a letter or digit, with no secret-like
// word in it), else "".
std::string SanitizeDebugID(std::string_view id);

}  // namespace zolvex::failure
