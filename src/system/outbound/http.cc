/*
 * Implements header storage, name rules, the in-memory sink and the status error. Headers is a
 * flat list searched from the front, with EqualFold as the one test of name equality, so lookup,
 * replacement and removal agree on what counts as the same name.
 */
#include "system/outbound/http.h"

#include <algorithm>

#include "base/kernel/text.h"

namespace zolvex::outbound {
namespace {

// Names are mostly written in the case they are looked up in, so the plain
// comparison goes first.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a == b) return true;
  return std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
    // Folds ASCII letters without consulting the locale: 'A' is 65 and becomes 97, 'a'. Other
    // bytes stay as they are.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

bool IsTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

void Headers::Add(std::string name, std::string value) {
  entries_.emplace_back(std::move(name), std::move(value));
}

void Headers::Set(std::string name, std::string value) {
  // Del must run before name is moved from. The new entry goes to the end, not to the place of the
  // old one.
  Del(name);
  Add(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return EqualFold(e.first, name); });
}

std::string Headers::Get(std::string_view name) const { return std::string(Find(name)); }

std::string_view Headers::Find(std::string_view name) const {
  for (const Entry& e : entries_) {
    if (EqualFold(e.first, name)) return e.second;
  }
  // An absent name looks the same as an empty value; Has tells them apart. A view returned above
  // is valid until the headers change.
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const Entry& e : entries_) {
    if (EqualFold(e.first, name)) out.push_back(e.second);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return EqualFold(e.first, name); });
}

bool IsHttpToken(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return IsTokenChar(static_cast<unsigned char>(c));
  });
}

std::string CanonicalHeaderKey(std::string_view name) {
  if (!IsHttpToken(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    // A letter after a dash is raised and others are lowered, so "x-API-key" becomes "X-Api-Key".
    upper = c == '-';
  }
  return out;
}

Status BufferSink::OnResponse(const HttpResponse& head) {
  head_ = head;
  // Lets a sink be used again without keeping the previous response's body.
  body_.clear();
  return Ok();
}

Status BufferSink::OnBody(std::string_view data) {
  // Checked before appending, so the body never grows past the limit. With a limit of 10 and 8
  // bytes held, a 3-byte piece is refused whole and the 8 bytes stay.
  if (static_cast<int64_t>(body_.size() + data.size()) > max_body_) {
    return Fail(kErrResponseTooLarge);
  }
  body_.append(data);
  return Ok();
}

std::string RequestSender::NetworkRoute(const HttpRequest&) const { return {}; }

bool HTTPStatusError::Temporary() const {
  return status_code == 408 || status_code == 429 || (status_code >= 500 && status_code <= 599);
}

Error NewHTTPStatusError(int status_code, std::string message) {
  std::string text = message;
  return Error::WithDetail(HTTPStatusError{status_code, std::move(message)}, std::move(text));
}

}  // namespace zolvex::outbound
