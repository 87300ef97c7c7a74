#include "providers/protocol/request_url.h"

#include <boost/url.hpp>

#include "providers/protocol/form_query.h"
#include "system/channelurl/join.h"

namespace zolvex::protocol {

zolvex::Result<std::string> AppendProtocolQuery(
    std::string_view url, const std::map<std::string, std::vector<std::string>>& query) {
  if (query.empty()) return std::string(url);
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return Fail("invalid URL: " + parsed.error().message());
  boost::urls::url u(*parsed);
  QueryPairs pairs = u.has_query() ? ParseQuery(u.encoded_query()) : QueryPairs{};
  for (const auto& [name, values] : query) {
    for (const std::string& value : values) pairs.emplace_back(name, value);
  }
  u.set_encoded_query(FormEncode(std::move(pairs)));
  return std::string(u.buffer());
}

zolvex::Result<std::string> ProtocolRequestURL(std::string_view base_url,
                                               const protocol::RequestSpec& spec) {
  if (!spec.origin_path) {
    std::string prefix = spec.default_path_prefix.empty() ? "/v1" : spec.default_path_prefix;
    return AppendProtocolQuery(channelurl::Join(base_url, spec.path, prefix), spec.query);
  }
  std::string cleaned = channelurl::CleanBase(base_url);
  auto base = boost::urls::parse_uri(cleaned);
  if (!base || base->scheme().empty() || base->host().empty()) {
    return Fail("协议根路径请求的 Base URL 无效");
  }
  auto path = boost::urls::parse_uri_reference(spec.path);
  if (!path || !path->encoded_path().starts_with("/")) {
    return Fail("协议根路径请求必须使用绝对路径");
  }
  boost::urls::url u;
  u.set_scheme(base->scheme());
  if (base->has_userinfo()) u.set_encoded_userinfo(base->encoded_userinfo());
  u.set_encoded_host(base->encoded_host());
  if (base->has_port()) u.set_port(base->port());
  u.set_encoded_path(path->encoded_path());
  if (path->has_query()) u.set_encoded_query(path->encoded_query());
  return AppendProtocolQuery(u.buffer(), spec.query);
}

}  // namespace zolvex::protocol
