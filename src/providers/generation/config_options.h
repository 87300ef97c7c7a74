// The typed options of a provider configuration. A user's option is stored
// as the text the user (or a preset) wrote: "true", " 4 ", "1.250", "auto".
// That text is part of the stored task row and of some wire bodies, so an
// option keeps it untouched in `text`; what the option means is read by its
// kind's rule, `Value()`, and a site that needs a default says which with
// `Or`. Some provider bodies take an option only when it is written exactly
// as the kind writes it ("true", "4"); those sites read `Strict()`.
// Assigning a text keeps it as written.
//
// Plain values; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zolvex::generation {

// Nothing but white space, as Trim sees it.
bool IsBlankOptionText(std::string_view text);

template <class Kind>
struct ConfigOption {
  using ValueType = typename Kind::ValueType;

  std::string text;

  ConfigOption() = default;
  ConfigOption(std::string written) : text(std::move(written)) {}
  ConfigOption(const char* written) : text(written) {}

  // nullopt when the text is blank or does not read as the option's kind.
  std::optional<ValueType> Value() const { return Kind::Read(text); }
  ValueType Or(ValueType fallback) const { return Value().value_or(fallback); }
  // As Value, but without blanks around the text, and a flag in lower case.
  std::optional<ValueType> Strict() const { return Kind::ReadStrict(text); }
  // Nothing but blanks: the user left the option alone.
  bool IsBlank() const { return IsBlankOptionText(text); }

  friend bool operator==(const ConfigOption&, const ConfigOption&) = default;
};

// "true" or "false" in any case, between blanks.
struct FlagKind {
  using ValueType = bool;
  static std::optional<bool> Read(std::string_view text);
  static std::optional<bool> ReadStrict(std::string_view text);
};
// A whole decimal number with an optional sign, between blanks.
struct CountKind {
  using ValueType = int64_t;
  static std::optional<int64_t> Read(std::string_view text);
  static std::optional<int64_t> ReadStrict(std::string_view text);
};
// A finite decimal number with an optional sign, between blanks.
struct NumberKind {
  using ValueType = double;
  static std::optional<double> Read(std::string_view text);
  static std::optional<double> ReadStrict(std::string_view text);
};

using FlagOption = ConfigOption<FlagKind>;
using CountOption = ConfigOption<CountKind>;
using NumberOption = ConfigOption<NumberKind>;

// Options only Volcengine's Seedream image models take; the image, managed
// and declared-protocol runners read them.
struct SeedreamOptions {
  std::string mode;  // "layers" asks for layer decomposition
  CountOption max_images;
  std::string output_format;
  std::string optimize;  // the prompt optimisation mode
  FlagOption watermark;

  friend bool operator==(const SeedreamOptions&, const SeedreamOptions&) = default;
};

// Options only Volcengine Ark's video endpoints take.
struct ArkVideoOptions {
  FlagOption private_asset_upload;  // references go to the account's private assets

  friend bool operator==(const ArkVideoOptions&, const ArkVideoOptions&) = default;
};

}  // namespace zolvex::generation
