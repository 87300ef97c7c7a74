// What a canvas node of one type is: its texts, default size, the input kind
// it offers as the source of a reference edge, the input kinds it accepts as
// a target, the fields a server-side edit may patch, and how the metadata of
// a new node looks.
//
// A Descriptor is a plain value, copied freely; the metadata builder is a
// shared function that keeps no state and builds a new object on every
// call. Every operation here is const and safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"

namespace boost::json {
class object;
class value;
}  // namespace boost::json

namespace zolvex::capability {

struct ConnectionPolicy {
  bool can_source = false;
  bool can_target = false;
  bool can_reference = false;                     // carried for callers only
  std::vector<std::string> accepted_input_kinds;  // empty: any not rejected
  std::vector<std::string> rejected_input_kinds;
  int max_input_count = 0;  // 0: unlimited
};

struct PatchField {
  std::string path;  // dotted, e.g. "metadata.composerContent"
  std::string kind;  // "string", "number" or "boolean"
  std::string label;
  std::string description;
  int order = 0;
  int max_runes = 0;  // strings only; 0: no limit
};

using MetadataBuilder = std::function<boost::json::object(std::string_view prompt)>;

struct Descriptor {
  std::string type;
  std::string version;
  std::string label;
  std::string purpose;
  std::vector<std::string> good_for;
  std::vector<std::string> not_ideal_for;
  std::vector<std::string> tradeoffs;
  std::vector<std::string> actions;
  double default_width = 0;
  double default_height = 0;
  std::string input_kind;
  std::string generation_mode;
  ConnectionPolicy connection;
  bool can_update = false;
  std::vector<std::string> summary_fields;
  std::vector<std::string> detail_fields;
  std::string projection_kind;
  std::string projection_field;
  std::map<std::string, PatchField> patch_fields;
  MetadataBuilder create_metadata;

  // The metadata object of a new node: the builder's, or content and an
  // idle status.
  boost::json::object Metadata(std::string_view prompt) const;
  bool AllowsInput(std::string_view input_kind) const;
  Status ValidatePatch(const boost::json::object& patch) const;
  // Validates, then writes each value at its field's path, making the
  // objects on the way (a non-object on the way is replaced).
  Status ApplyPatch(boost::json::object& node, const boost::json::object& patch) const;
  Status ValidateConnection(std::string_view input_kind) const;
};

// Trimmed and lower-cased.
std::string NormalizeType(std::string_view type);
// Checks a dotted patch path; returns it trimmed.
Result<std::string> NormalizePatchPath(std::string_view path);
// Normalises and validates one descriptor in place; plug-in descriptors get
// their defaults first.
Status NormalizeDescriptor(Descriptor& d, bool plugin_defaults);

Status ValidateReferenceConnectionBetween(const Descriptor& source, const Descriptor& target);

}  // namespace zolvex::capability
