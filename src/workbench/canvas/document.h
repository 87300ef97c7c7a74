// The three forms of a canvas document on text: the top-level members of a
// writer's document kept as their raw texts (so nested values, big integers
// and "1.0" pass through unchanged), the stored and row forms built from
// them, and the comparison form that history uses to tell whether content
// changed (numbers as written, keys sorted at every depth, the bookkeeping
// keys left out).
//
// All functions are pure and safe from any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/error.h"
#include "store/model/resource_records.h"

namespace zolvex::canvas {

// Top-level members, by decoded key; a repeated key keeps its last value.
// Values are compact JSON texts.
using RawMembers = std::map<std::string, std::string, std::less<>>;

// Fails with the parser's error for text that is not JSON, and with
// kErrNotObject for JSON that is not an object (null included).
inline const Error kErrNotObject = Error::New("canvas document is not a JSON object");
Result<RawMembers> ParseRawObject(std::string_view text);
// Keys ascending, compact.
std::string EncodeRawObject(const RawMembers& members);
// Whether the text is valid JSON (within the nesting limit).
Status ValidateJson(std::string_view text);

// "nodes" and "connections" that are missing or not arrays become [].
void EnsureGraphArrays(RawMembers& members);
// The top-level members of a document as views, for the save: it reads a
// document of megabytes once and writes its stored form and its history
// snapshot from the same bytes, without a copy of every member. A view reads
// as ParseRawObject's value of that member: it points into the parsed text,
// or, for a value with blanks outside its strings and for a value set here,
// into a text this record keeps. The parsed text must outlive the record and
// stay where it is. Move-only, since its views may point into its own kept
// texts (which a move leaves in place).
class RawMemberViews {
 public:
  struct Member {
    std::string_view text;
    // The entries of an array value as counted while it was scanned; unset
    // for a value set later.
    std::optional<int64_t> entries;
  };
  using Map = std::map<std::string, Member, std::less<>>;

  RawMemberViews() = default;
  RawMemberViews(RawMemberViews&&) = default;
  RawMemberViews& operator=(RawMemberViews&&) = default;
  RawMemberViews(const RawMemberViews&) = delete;
  RawMemberViews& operator=(const RawMemberViews&) = delete;

  // A member whose value this record keeps.
  void Set(std::string_view key, std::string value);
  // A member viewing a text that outlives this record (a literal, the
  // parsed text).
  void SetView(std::string_view key, std::string_view value,
               std::optional<int64_t> entries = std::nullopt);
  void Erase(std::string_view key) {
    if (auto it = members_.find(key); it != members_.end()) members_.erase(it);
  }
  // Null when absent.
  const std::string_view* Find(std::string_view key) const {
    auto it = members_.find(key);
    return it == members_.end() ? nullptr : &it->second.text;
  }
  // The entries of an array member, nullopt when it is absent or no array.
  std::optional<int64_t> ArrayLength(std::string_view key) const;
  const Map& members() const { return members_; }
  // A record of the same members viewing this one's values, to be changed
  // apart from it; valid while this one lives.
  RawMemberViews Views() const;
  void Clear() {
    members_.clear();
    kept_.clear();
  }

 private:
  Map members_;
  std::deque<std::string> kept_;  // a deque: adding one moves none of the others
};

// ParseRawObject's members as views into `text`, with the same refusals.
// One validating parse and one scan, which also counts the entries of the
// top-level arrays.
Result<RawMemberViews> ParseRawObjectViews(std::string_view text);
// The same scan of a text already known to be valid JSON, because the
// caller has parsed it whole: the validating parse is left out. Text that
// is not valid JSON must not be given.
Result<RawMemberViews> ParseValidRawObjectViews(std::string_view text);
// Keys ascending, compact, as EncodeRawObject writes the same members.
std::string EncodeRawMemberViews(const RawMemberViews& members);
// The same into `out`, in place of what it held: a buffer large enough is
// written over, not allocated again.
void EncodeRawMemberViewsInto(const RawMemberViews& members, std::string& out);
// The length of that text, and whether it equals `text`, found without
// writing it.
size_t EncodedRawMemberViewsSize(const RawMemberViews& members);
bool EncodesAs(const RawMemberViews& members, std::string_view text);
void EnsureGraphArrays(RawMemberViews& members);

// The number of entries of a raw array text, or nullopt when it is no
// array.
std::optional<int64_t> RawArrayLength(std::string_view raw);
// The entries of a raw array text (empty when it is no array).
std::vector<std::string_view> RawArrayEntries(std::string_view raw);

// A JSON string literal of the text.
std::string JsonText(std::string_view s);
// The time as a JSON string literal in RFC 3339, UTC.
std::string JsonTime(TimePoint t);
// A writer's time: RFC 3339 with or without a fraction, trimmed; blank or
// malformed gives nullopt.
std::optional<TimePoint> ParseClientTime(std::string_view text);

// The row form: the stored document with the row's seven fields written
// over it. JSON null gives 400 "画布数据格式错误".
Result<std::string> RowForm(const model::ZadavuProject& row);
// The members of the row form, from the stored document's members: graph
// lists made arrays and the row's seven fields written over them.
void ApplyRowFields(RawMembers& members, const model::ZadavuProject& row);
void ApplyRowFields(RawMemberViews& members, const model::ZadavuProject& row);
// The row form re-read with numbers kept as written, without "revision",
// "updatedAt", "createdAt", "viewport" and "remoteContentHash", keys sorted
// at every depth.
Result<std::string> ComparisonForm(std::string_view row_form);
// Whether the row forms encoded from `a` and `b` have the same comparison
// form, found without building either: values whose texts are equal are
// equal, and only the parts that differ are looked into. Member texts must
// be valid JSON, as ParseRawObject gives them.
bool SameComparisonContent(const RawMembers& a, const RawMembers& b);
bool SameComparisonContent(const RawMemberViews& a, const RawMemberViews& b);

}  // namespace zolvex::canvas
