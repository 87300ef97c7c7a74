#include "tasks/managed/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/kernel/fail_point.h"
#include "base/kernel/files.h"
#include "base/kernel/json.h"
#include "base/kernel/json_writer.h"
#include "base/kernel/text.h"
#include "base/kernel/time_text.h"
#include "tasks/managed/json_fields.h"

namespace zolvex::managed {
namespace {

// "<message>：<cause>", the cause still reachable by kind.
Error StateError(std::string_view message, const Error& cause) {
  return Error::WithIdentity(Error::New(std::string(message) + "：" + cause.Text()), cause);
}

void WriteStateAccount(JsonWriter& w, const Account& a) {
  w.BeginObject();
  w.Text("id", a.id);
  w.TextUnlessEmpty("username", a.username);
  w.TextUnlessEmpty("display_name", a.display_name);
  w.TextUnlessEmpty("email", a.email);
  w.EndObject();
}

void WriteDevice(JsonWriter& w, const PersistedDevice& d) {
  w.BeginObject();
  w.Text("deviceCode", d.device_code);
  w.Text("userCode", d.user_code);
  w.Text("verificationUri", d.verification_uri);
  w.Text("verificationUriComplete", d.verification_uri_complete);
  w.Int("intervalSeconds", d.interval_seconds);
  w.Text("expiresAt", d.expires_at);
  w.EndObject();
}

void BoolUnlessFalse(JsonWriter& w, JsonKey key, bool value) {
  if (value) w.Bool(key, true);
}

Result<PersistedDevice> DecodeDevice(const json::object& o) {
  PersistedDevice d;
  ZX_RETURN_IF_ERROR(fields::Text(o, "deviceCode", &d.device_code));
  ZX_RETURN_IF_ERROR(fields::Text(o, "userCode", &d.user_code));
  ZX_RETURN_IF_ERROR(fields::Text(o, "verificationUri", &d.verification_uri));
  ZX_RETURN_IF_ERROR(fields::Text(o, "verificationUriComplete", &d.verification_uri_complete));
  ZX_RETURN_IF_ERROR(fields::Int(o, "intervalSeconds", &d.interval_seconds));
  ZX_RETURN_IF_ERROR(fields::Text(o, "expiresAt", &d.expires_at));
  return d;
}

// Closes the descriptor once.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int Release() { return std::exchange(fd, -1); }
};

}  // namespace

PersistedState DefaultState() {
  PersistedState s;
  s.schema_version = kStateSchemaVersion;
  s.status = kStateDisconnected;
  s.balance = kBalanceUnknown;
  return s;
}

std::string EncodeState(const PersistedState& s) {
  JsonWriter w;
  w.BeginObject();
  w.IntUnlessZero("quotaPerUnit", s.quota_per_unit);
  w.TextUnlessEmpty("authorizationOrigin", s.authorization_origin);
  w.Int("schemaVersion", s.schema_version);
  w.Text("status", s.status);
  if (s.device) {
    w.Key("device");
    WriteDevice(w, *s.device);
  }
  w.TextUnlessEmpty("encryptedApiKey", s.encrypted_api_key);
  w.TextUnlessEmpty("providerBaseUrl", s.provider_base_url);
  w.TextUnlessEmpty("market", s.market);
  w.TextUnlessEmpty("group", s.group);
  if (s.account) {
    w.Key("account");
    WriteStateAccount(w, *s.account);
  }
  w.TextUnlessEmpty("keyName", s.key_name);
  w.TextUnlessEmpty("tokenId", s.token_id);
  w.Bool("acked", s.acked);
  w.Bool("catalogOk", s.catalog_ok);
  w.IntUnlessZero("catalogVersion", s.catalog_version);
  w.IntUnlessZero("catalogConfigRevision", s.catalog_config_revision);
  w.TextUnlessEmpty("catalogEtag", s.catalog_etag);
  BoolUnlessFalse(w, "catalogInlinePricing", s.catalog_inline_pricing);
  w.TextUnlessEmpty("priceCatalogEtag", s.price_catalog_etag);
  w.TextUnlessEmpty("catalogSyncedAt", s.catalog_synced_at);
  w.TextUnlessEmpty("catalogClientVersion", s.catalog_client_version);
  BoolUnlessFalse(w, "assistantDefaultPending", s.assistant_default_pending);
  w.TextUnlessEmpty("balance", s.balance);
  w.TextUnlessEmpty("balanceCny", s.balance_cny);
  w.TextUnlessEmpty("lastError", s.last_error);
  w.TextUnlessEmpty("connectedAt", s.connected_at);
  w.TextUnlessEmpty("updatedAt", s.updated_at);
  w.EndObject();
  return w.Done();
}

Result<PersistedState> DecodeState(std::string_view text) {
  ZX_ASSIGN_OR_RETURN(json::object o, ParseJsonObject(text));
  PersistedState s;
  s.schema_version = 0;
  int64_t version = 0;
  ZX_RETURN_IF_ERROR(fields::Int(o, "quotaPerUnit", &s.quota_per_unit));
  ZX_RETURN_IF_ERROR(fields::Text(o, "authorizationOrigin", &s.authorization_origin));
  ZX_RETURN_IF_ERROR(fields::Int(o, "schemaVersion", &version));
  if (version < INT32_MIN || version > INT32_MAX) return Fail("schemaVersion 超出范围");
  s.schema_version = static_cast<int>(version);
  ZX_RETURN_IF_ERROR(fields::Text(o, "status", &s.status));
  if (const json::value* d = o.if_contains("device"); d != nullptr && !d->is_null()) {
    if (!d->is_object()) return Fail("device 类型无效");
    ZX_ASSIGN_OR_RETURN(s.device, DecodeDevice(d->get_object()));
  }
  ZX_RETURN_IF_ERROR(fields::Text(o, "encryptedApiKey", &s.encrypted_api_key));
  ZX_RETURN_IF_ERROR(fields::Text(o, "providerBaseUrl", &s.provider_base_url));
  ZX_RETURN_IF_ERROR(fields::Text(o, "market", &s.market));
  ZX_RETURN_IF_ERROR(fields::Text(o, "group", &s.group));
  ZX_RETURN_IF_ERROR(fields::AccountMember(o, "account", &s.account));
  ZX_RETURN_IF_ERROR(fields::Text(o, "keyName", &s.key_name));
  ZX_RETURN_IF_ERROR(fields::Text(o, "tokenId", &s.token_id));
  ZX_RETURN_IF_ERROR(fields::Bool(o, "acked", &s.acked));
  ZX_RETURN_IF_ERROR(fields::Bool(o, "catalogOk", &s.catalog_ok));
  ZX_RETURN_IF_ERROR(fields::Int(o, "catalogVersion", &s.catalog_version));
  ZX_RETURN_IF_ERROR(fields::Int(o, "catalogConfigRevision", &s.catalog_config_revision));
  ZX_RETURN_IF_ERROR(fields::Text(o, "catalogEtag", &s.catalog_etag));
  ZX_RETURN_IF_ERROR(fields::Bool(o, "catalogInlinePricing", &s.catalog_inline_pricing));
  ZX_RETURN_IF_ERROR(fields::Text(o, "priceCatalogEtag", &s.price_catalog_etag));
  ZX_RETURN_IF_ERROR(fields::Text(o, "catalogSyncedAt", &s.catalog_synced_at));
  ZX_RETURN_IF_ERROR(fields::Text(o, "catalogClientVersion", &s.catalog_client_version));
  ZX_RETURN_IF_ERROR(fields::Bool(o, "assistantDefaultPending", &s.assistant_default_pending));
  ZX_RETURN_IF_ERROR(fields::Text(o, "balance", &s.balance));
  ZX_RETURN_IF_ERROR(fields::Text(o, "balanceCny", &s.balance_cny));
  ZX_RETURN_IF_ERROR(fields::Text(o, "lastError", &s.last_error));
  ZX_RETURN_IF_ERROR(fields::Text(o, "connectedAt", &s.connected_at));
  ZX_RETURN_IF_ERROR(fields::Text(o, "updatedAt", &s.updated_at));
  return s;
}

Result<PersistedState> LoadState(const std::filesystem::path& data_dir) {
  auto bytes = ReadFile(data_dir / kConnectionFileName);
  if (!bytes) {
    if (bytes.error().HasErrno(ENOENT)) return DefaultState();
    return Fail(StateError("读取企业连接状态失败", bytes.error()));
  }
  auto decoded = DecodeState(*bytes);
  if (!decoded) return Fail(Error::WithIdentity(Error::New("企业连接状态损坏"), decoded.error()));
  if (decoded->schema_version != kStateSchemaVersion) return Fail("不支持的企业连接状态版本");
  if (decoded->status.empty()) decoded->status = kStateDisconnected;
  if (decoded->balance.empty()) decoded->balance = kBalanceUnknown;
  return decoded;
}

Status SaveState(const std::filesystem::path& data_dir, const PersistedState& state,
                 TimePoint now) {
  PersistedState copy = state;
  copy.schema_version = kStateSchemaVersion;
  copy.updated_at = FormatStateTime(now);
  std::string encoded = EncodeState(copy);
  // A missing folder is made owner-only; an existing one keeps its mode.
  if (Status made = MakeDirs(data_dir, 0700); !made) {
    return Fail(StateError("创建企业连接目录失败", made.error()));
  }
  auto created = CreateTempFile(data_dir, std::string(kConnectionTempPrefix) + "*", 0600);
  if (!created) return Fail(StateError("创建企业连接临时文件失败", created.error()));
  Fd fd{created->fd};
  const std::filesystem::path tmp = created->path;
  // The temporary name goes on every way out; after the rename it names
  // nothing and the removal does nothing.
  struct Unlink {
    const std::filesystem::path& path;
    ~Unlink() { ::unlink(path.c_str()); }
  } unlink_tmp{tmp};
  if (::fchmod(fd.fd, 0600) != 0) return Fail(StateError("设置企业连接权限失败", Error::Errno()));
  std::string_view rest = encoded;
  while (!rest.empty()) {
    ssize_t n = ::write(fd.fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(StateError("写入企业连接状态失败", Error::Errno()));
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd.fd) != 0) return Fail(StateError("同步企业连接状态失败", Error::Errno()));
  if (::close(fd.Release()) != 0) return Fail(StateError("关闭企业连接状态失败", Error::Errno()));
  FailPoint("managed.state.before_rename");
  if (::rename(tmp.c_str(), (data_dir / kConnectionFileName).c_str()) != 0) {
    return Fail(StateError("替换企业连接状态失败", Error::Errno()));
  }
  (void)SyncDir(data_dir);
  return Ok();
}

void RemoveStaleTempFiles(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(data_dir, ec);
  if (ec) return;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kConnectionTempPrefix)) continue;
    if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
    std::filesystem::remove(entry.path(), ec);
  }
}

std::string FormatStateTime(TimePoint t) { return FormatRfc3339(t); }

TimePoint ParseStateTime(std::string_view text) {
  if (Trim(text).empty()) return TimePoint{};
  auto parsed = ParseRfc3339(text);
  return parsed ? *parsed : TimePoint{};
}

Result<std::string> DecodeWireID(std::string_view raw_json) {
  std::string raw = Trim(raw_json);
  if (raw.empty()) return std::string();
  auto parsed = ParseJson(raw);
  if (!parsed) return Fail("企业标识无效");
  return fields::WireIDOf(*parsed);
}

Result<std::string> PositiveIdentity(std::string_view text, std::string_view message) {
  std::string t = Trim(text);
  std::string_view digits = t;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return Fail(std::string(message));
  }
  uint64_t value = 0;
  for (char c : digits) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (value > (static_cast<uint64_t>(INT64_MAX) - d) / 10) return Fail(std::string(message));
    value = value * 10 + d;
  }
  if (negative || value == 0) return Fail(std::string(message));
  return std::to_string(value);
}

}  // namespace zolvex::managed
