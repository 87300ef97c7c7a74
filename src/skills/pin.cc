/*
 * Checks the shape of a pin, the two ids and the hash length first and the hash characters after;
 * the skill name and version label are not checked.
 */
#include "skills/pin.h"

#include <algorithm>
#include <string_view>

#include "kernel/app_error.h"

namespace zolvex::skills {
namespace {

bool PinIDShape(std::string_view id) {
  // all_of is true for an empty range, hence the separate empty test.
  return !id.empty() && id.size() <= 80 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
  });
}

bool LowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

Status ValidatePin(const Pin& pin) {
  if (!PinIDShape(pin.skill_id) || !PinIDShape(pin.version_id) || pin.content_hash.size() != 64) {
    return Fail(BadAuthRequest("技能选择必须包含技能、版本和内容摘要"));
  }
  if (!LowerHex(pin.content_hash)) return Fail(BadAuthRequest("技能内容摘要无效"));
  return Ok();
}

}  // namespace zolvex::skills
