// Pieces shared by the media client's files. Internal to the package.
#pragma once

#include <algorithm>
#include <boost/json/object.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/kernel/error.h"
#include "providers/generation/managed/managed_client.h"
#include "system/outbound/http.h"

namespace zolvex::managed {

// Keeps at most limit + 1 bytes; one byte past the limit stops the
// transfer.
class LimitedBodySink final : public outbound::ResponseSink {
 public:
  explicit LimitedBodySink(int64_t limit) : limit_(limit < 0 ? 0 : limit) {}
  Status OnResponse(const outbound::HttpResponse& head) override {
    head_ = head;
    return Ok();
  }
  Status OnBody(std::string_view data) override {
    const size_t room = static_cast<size_t>(limit_) + 1 - body_.size();
    body_.append(data.substr(0, std::min(room, data.size())));
    if (body_.size() > static_cast<size_t>(limit_)) {
      over_ = true;
      return Fail(outbound::kErrResponseTooLarge);
    }
    return Ok();
  }
  const std::optional<outbound::HttpResponse>& head() const { return head_; }
  std::string& body() { return body_; }
  bool over() const { return over_; }

 private:
  int64_t limit_;
  std::optional<outbound::HttpResponse> head_;
  std::string body_;
  bool over_ = false;
};

// The settled failure of a completed job whose outputs cannot make the
// asked result: code "media_result_unusable" with `text` for the user.
Error UnusableMediaResult(std::string_view task_id, std::string text);

// The media capabilities of a catalogue entry by media type, in the wire
// form of discovery; nullopt when one does not decode.
std::optional<std::map<std::string, generation::MediaCapability>> DecodeMediaCapabilities(
    const boost::json::object& declared);

}  // namespace zolvex::managed
