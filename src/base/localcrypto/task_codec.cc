/*
 * Seals and opens the secrets inside a JSON document through one shared walk. WalkSecrets finds
 * the secret strings, and a rule passed to it decides for each one whether to replace it, leave it
 * or fail. Protect passes rules that seal and DecryptValue passes one that opens, so both reach
 * the same members. DecryptInputJSON does the latter for text, and parses only if the sealed
 * prefix occurs in it.
 */
#include "base/localcrypto/task_codec.h"

#include <boost/json/value.hpp>
#include <functional>
#include <vector>

#include "base/kernel/json.h"
#include "base/kernel/utf8.h"

namespace zolvex::localcrypto {
namespace {

// Rewrites a secret string; false leaves it as it is.
using Rewrite = std::function<Result<std::optional<std::string>>(std::string_view)>;

// A value that is not a string passes untouched, so an "apiKey" of 5 stays 5.
Status Rewritten(json::value& v, const Rewrite& rewrite) {
  if (!v.is_string()) return Ok();
  const json::string& s = v.get_string();
  ZX_ASSIGN_OR_RETURN(std::optional<std::string> out,
                      rewrite(std::string_view(s.data(), s.size())));
  if (out) v = json::string(*out);
  return Ok();
}

// Walks the document without recursion (task inputs may nest deeply).
Status WalkSecrets(json::value& root, const Rewrite& key_rule, const Rewrite& header_rule) {
  // The pointers stay valid because the walk only overwrites string values and never adds or
  // removes members or elements.
  std::vector<json::value*> stack{&root};
  while (!stack.empty()) {
    json::value* v = stack.back();
    stack.pop_back();
    if (v->is_array()) {
      json::array& a = v->get_array();
      // Pushing in reverse makes the elements pop in array order, which settles whose error is met
      // first.
      for (auto it = a.rbegin(); it != a.rend(); ++it) stack.push_back(&*it);
      continue;
    }
    if (!v->is_object()) continue;
    for (auto& member : v->get_object()) {
      std::string_view name(member.key().data(), member.key().size());
      if (name == "headers") {
        // The headers member is never pushed on the stack, so an "apiKey" nested inside a header
        // value is not reached.
        if (!member.value().is_array()) continue;
        for (json::value& header : member.value().get_array()) {
          if (!header.is_object()) continue;
          if (json::value* value = header.get_object().if_contains("value")) {
            ZX_RETURN_IF_ERROR(Rewritten(*value, header_rule));
          }
        }
      } else if (name == "apiKey" || name == "secretKey") {
        // An object held by one of these names is not entered either.
        ZX_RETURN_IF_ERROR(Rewritten(member.value(), key_rule));
      } else {
        stack.push_back(&member.value());
      }
    }
  }
  return Ok();
}

}  // namespace

Result<std::string> TaskCodec::Encrypt(std::string_view secret) const {
  return localcrypto::Encrypt(data_dir, secret);
}

Result<std::string> TaskCodec::EncryptBytes(std::span<const std::string_view> parts) const {
  return localcrypto::EncryptBytes(data_dir, parts);
}

Result<std::string> TaskCodec::DecryptBytes(std::string_view sealed) const {
  return localcrypto::DecryptBytes(data_dir, sealed);
}

Result<std::string> TaskCodec::Decrypt(std::string_view text) const {
  if (!text.starts_with(kSealedPrefix)) return std::string(text);
  return localcrypto::Decrypt(data_dir, text);
}

Result<WorkspaceKey> TaskCodec::Key() const { return localcrypto::Key(data_dir); }

Status TaskCodec::Protect(json::value& value) const {
  auto seal = [this](std::string_view s) -> Result<std::optional<std::string>> {
    ZX_ASSIGN_OR_RETURN(std::string sealed, Encrypt(s));
    return std::optional<std::string>(std::move(sealed));
  };
  auto key_rule = [&](std::string_view s) -> Result<std::optional<std::string>> {
    if (s.empty() || s == "system" || s.starts_with(kSealedPrefix)) return std::nullopt;
    return seal(s);
  };
  auto header_rule = [&](std::string_view s) -> Result<std::optional<std::string>> {
    // Unlike key_rule, this has no exception for "system", so a header with that value is sealed.
    if (s.empty() || s.starts_with(kSealedPrefix)) return std::nullopt;
    return seal(s);
  };
  return WalkSecrets(value, key_rule, header_rule);
}

Status TaskCodec::DecryptValue(json::value& value) const {
  auto open = [this](std::string_view s) -> Result<std::optional<std::string>> {
    // Plain members are skipped without error, so a partly sealed document can be opened.
    if (!s.starts_with(kSealedPrefix)) return std::nullopt;
    ZX_ASSIGN_OR_RETURN(std::string plain, localcrypto::Decrypt(data_dir, s));
    return std::optional<std::string>(std::move(plain));
  };
  return WalkSecrets(value, open, open);
}

Result<std::string> TaskCodec::DecryptInputJSON(std::string_view text) const {
  // The prefix counts wherever it occurs. If it stands only in an ordinary member, nothing is
  // opened, but the text still comes back in canonical form.
  if (TrimSpace(text).empty() || text.find(kSealedPrefix) == std::string_view::npos) {
    return std::string(text);
  }
  ZX_ASSIGN_OR_RETURN(json::value doc, ParseJson(text));
  ZX_RETURN_IF_ERROR(DecryptValue(doc));
  return WriteCanonicalJson(doc);
}

}  // namespace zolvex::localcrypto
