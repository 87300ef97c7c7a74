/*
 * Holds the shared pieces of an outbound HTTP exchange: a header list, status wording, a sink that
 * collects a response in memory, and a typed status error. Headers are kept as name and value
 * pairs in insertion order, repeats included, and matched without regard to ASCII case. The sink
 * takes the response head first and then the body in chunks, refusing a chunk that would pass its
 * limit.
 */
#include "outbound/http.h"

#include <algorithm>

#include "kernel/text.h"

namespace zolvex::outbound {
namespace {

// The size test must come first, because std::equal reads as many characters from b as a holds.
// Only A to Z are folded, by adding 32, so the result does not depend on the locale.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

bool IsTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // Punctuation allowed in an HTTP token. Spaces, colons, control characters and bytes above 127
  // are not in the list and are refused.
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

// Keeps earlier entries of the same name, so a repeated header such as Set-Cookie stays as
// separate entries.
void Headers::Add(std::string name, std::string value) {
  entries_.emplace_back(std::move(name), std::move(value));
}

void Headers::Set(std::string name, std::string value) {
  // Deleting has to precede the move of name. The new entry goes to the end of the list, not to
  // the place of the one it replaces.
  Del(name);
  Add(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return EqualFold(e.first, name); });
}

// The first match wins. An absent header and one with an empty value both give an empty string;
// Has tells them apart.
std::string Headers::Get(std::string_view name) const {
  for (const Entry& e : entries_) {
    if (EqualFold(e.first, name)) return e.second;
  }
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

// Upper-cases the first letter and each letter after a hyphen, and lower-cases the rest:
// "content-TYPE" becomes "Content-Type" and "ETag" becomes "Etag". A name that is not a token is
// returned as it came.
std::string CanonicalHeaderKey(std::string_view name) {
  if (!IsHttpToken(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    // Set after the character is handled, so it governs the next one.
    upper = c == '-';
  }
  return out;
}

// The views refer to string literals and stay valid for the whole run. A code without an entry,
// such as 299, gives an empty view.
std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

Status BufferSink::OnResponse(const HttpResponse& head) {
  head_ = head;
  // A sink that receives another response starts over, so the new body is not appended to the old
  // one.
  body_.clear();
  return Ok();
}

Status BufferSink::OnBody(std::string_view data) {
  // Checked before appending, so the buffer stays within the limit. With a limit of 10, chunks of
  // 6 and 4 bytes fit, and one more byte fails while the 10 stay in place.
  if (static_cast<int64_t>(body_.size() + data.size()) > max_body_) {
    return Fail(kErrResponseTooLarge);
  }
  body_.append(data);
  return Ok();
}

std::string RequestSender::NetworkRoute(const HttpRequest&) const { return {}; }

bool HTTPStatusError::Temporary() const {
  // The whole 5xx range counts, including codes such as 501.
  return StatusCode == 408 || StatusCode == 429 || (StatusCode >= 500 && StatusCode <= 599);
}

Error NewHTTPStatusError(int status_code, std::string message) {
  // The message is needed twice, in the detail and as the error's text, so it is copied before
  // being moved.
  std::string text = message;
  return Error::WithDetail(HTTPStatusError{status_code, std::move(message)}, std::move(text));
}

}  // namespace zolvex::outbound
