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
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/clock.h"
#include "kernel/error.h"
#include "model/resource_records.h"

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
// The row form re-read with numbers kept as written, without "revision",
// "updatedAt", "createdAt", "viewport" and "remoteContentHash", keys sorted
// at every depth.
Result<std::string> ComparisonForm(std::string_view row_form);
// Whether the row forms encoded from `a` and `b` have the same comparison
// form, found without building either: values whose texts are equal are
// equal, and only the parts that differ are looked into. Member texts must
// be valid JSON, as ParseRawObject gives them.
bool SameComparisonContent(const RawMembers& a, const RawMembers& b);

}  // namespace zolvex::canvas
