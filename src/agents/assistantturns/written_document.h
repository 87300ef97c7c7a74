// A canvas document text read as the JSON writer's own writing: the text is
// taken only when it is exactly what WriteJson writes for the value it
// parses to (no blanks, the writer's escapes and number forms, no repeated
// key), so its parts can be compared and saved as they stand instead of
// being decoded and written again. The read keeps where each top-level
// member and each entry of the graph lists lies, and the ids of those
// entries; spans are offsets, so the text may move between the read and
// their use.
//
// Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zolvex::assistantturns {

struct TextSpan {
  size_t offset = 0;
  size_t size = 0;
  std::string_view In(std::string_view text) const { return text.substr(offset, size); }
};

struct WrittenDocument {
  struct Member {
    std::string key;  // decoded
    TextSpan value;
  };
  struct Entry {
    TextSpan text;
    // The entry's "id" when it is an object whose "id" is a text.
    std::optional<std::string> id;
  };
  // The top-level members in the order they are written.
  std::vector<Member> members;
  // The entries of "nodes" and "connections"; unset when the member is
  // missing or no array.
  std::optional<std::vector<Entry>> nodes, connections;

  // How many entries the graph list named `key` holds; unset for any other
  // member and for a list that was not read as an array.
  std::optional<int64_t> GraphListLength(std::string_view key) const {
    const std::optional<std::vector<Entry>>* list = nullptr;
    if (key == "nodes") list = &nodes;
    if (key == "connections") list = &connections;
    if (list == nullptr || !*list) return std::nullopt;
    return static_cast<int64_t>((*list)->size());
  }
};

// The document when `text` is an object in the writer's form, valid JSON
// as ParseJson reads it and nested less than a thousand deep; nullopt for
// any other text. A canvas is read by one scan of its bytes; a text the
// scan does not settle (escapes, deep nesting, numbers past the common
// forms, or no writer's form at all) is read again by
// ReadWrittenDocumentByParse, so the answer is always that one's.
std::optional<WrittenDocument> ReadWrittenDocument(std::string_view text);

// The same read, following the JSON parser's events and writing each token
// as the writer would: the judge of every text, dearer by the parser's scan.
std::optional<WrittenDocument> ReadWrittenDocumentByParse(std::string_view text);

}  // namespace zolvex::assistantturns
