// The node types a canvas knows: the built-in types and the types enabled
// plug-ins contribute, with every question about them (resolve, label,
// list, reference-edge rule). Lives in memory only.
//
// Threading contract: any thread may call any operation. One reader-writer
// lock guards the table; look-ups hold it shared while they copy, plug-in
// changes hold it exclusively for their whole work. Callers always get
// copies.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/kernel/error.h"
#include "providers/capability/descriptor.h"

namespace zolvex::capability {

class Registry {
 public:
  // Normalises and validates each descriptor (no plug-in defaults); two
  // types with one generation mode or a repeated type give no registry.
  static Result<std::unique_ptr<Registry>> New(std::vector<Descriptor> descriptors);

  // After trimming and lower-casing; false and a zero descriptor when
  // unknown.
  std::pair<Descriptor, bool> Resolve(std::string_view type) const;
  // The label, or the trimmed type when unknown or unlabelled.
  std::string LabelFor(std::string_view type) const;
  // Sorted by type.
  std::vector<Descriptor> List() const;
  std::vector<std::string> Types() const;

  // Replaces the types of one plug-in. Its old types are gone even when
  // the new list is refused; a refused list adds nothing.
  Status SetPluginDescriptors(std::string_view plugin_id, std::vector<Descriptor> descriptors);
  // Drops the types of every plug-in; the built-in types stay.
  void ResetPluginDescriptors();
  // Drops every plug-in's types and installs the given lists in order, all
  // under one lock, so no reader sees plug-in types missing midway. A list
  // refused (invalid, or a type already taken) adds nothing; the refusals
  // come back by plug-in id.
  std::map<std::string, Error> ReplacePluginDescriptors(
      std::vector<std::pair<std::string, std::vector<Descriptor>>> plugins);

  Status ValidateReferenceConnection(std::string_view source_type,
                                     std::string_view target_type) const;

 private:
  Registry() = default;
  Status SetPluginDescriptorsLocked(std::string id, std::vector<Descriptor> descriptors);

  mutable std::shared_mutex mu_;
  std::map<std::string, Descriptor> descriptors_;
  std::map<std::string, std::vector<std::string>> plugin_nodes_;
};

Result<std::unique_ptr<Registry>> NewRegistry(std::vector<Descriptor> descriptors);

// The one process-wide registry of the built-in types, made on first use;
// plug-in types are installed into this same object.
Registry& BuiltinRegistry();
// The built-in table itself, fresh on every call.
std::vector<Descriptor> BuiltinDescriptors();

}  // namespace zolvex::capability
