/*
 * Builds errors that join a kind's text to a sentence or to a tool's facts and stay testable as
 * that kind.
 */
#include "media/mediatools/errors.h"

namespace zolvex::mediatools {

Error KindError(const Error& kind, std::string_view sentence) {
  std::string text = kind.Message();
  text += "：";
  text += sentence;
  return Error::WithIdentity(Error::New(std::move(text)), kind);
}

Error DiagnosticError(const Error& kind, std::string summary, std::string detail) {
  std::string text = kind.Message() + "：" + summary;
  if (!detail.empty()) text += " (" + detail + ")";
  // Made after the text, because both strings are moved from here.
  MediaToolDiagnostic d{kind, std::move(summary), std::move(detail)};
  return Error::WithDetail(std::move(d), std::move(text), Error::TextMode::kMessage, &kind);
}

}  // namespace zolvex::mediatools
