/*
 * Turns each public call into one or two HTTP exchanges with Eagle and decodes the JSON that comes
 * back. A call checks its own input and the base address first, then hands a path to JsonRequest,
 * which builds the URL, wraps the sender in an address check, and maps transport, status and parse
 * failures to user messages. The reply returns as a Reply, whose "data" member is read through
 * Reader or checked directly. Opening a file adds a step on disk: Eagle supplies the library
 * folder and a thumbnail path, and a per-file rule turns them into the path to open.
 */
#include "library/eagle/client.h"

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <map>
#include <optional>
#include <utility>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/kernel/utf8.h"
#include "library/eagle/listener_owner.h"
#include "system/outbound/client.h"
#include "system/outbound/target_policy.h"
#include "system/outbound/transport.h"

namespace zolvex::eagle {

namespace bj = boost::json;

namespace {

constexpr std::array<std::string_view, 3> kLoopbackHosts = {"127.0.0.1", "localhost", "::1"};
// The text form of kEaglePort, since a parsed URL keeps its port as text. The two must change
// together.
constexpr std::string_view kEaglePortText = "41595";

constexpr std::string_view kUnreachable = "无法连接 Eagle，请确认 Eagle 已启动并打开素材库";
constexpr std::string_view kNotPinned = "Eagle 只允许连接已校验的本机地址";
constexpr std::string_view kBadPath = "Eagle API 路径无效";
constexpr std::string_view kUnparsable = "Eagle API 返回了无法解析的数据";
constexpr std::string_view kNotFound =
    "Eagle 未找到当前接口或素材，请确认 Eagle 已打开素材库并使用默认 API 地址";
constexpr std::string_view kLibraryFailed = "Eagle 未返回成功状态，请确认 Eagle 已启动并打开素材库";
constexpr std::string_view kNoItems = "Eagle 未返回素材列表";
constexpr std::string_view kBadItemID = "Eagle 素材 ID 无效";
constexpr std::string_view kAddRefused = "Eagle 拒绝写入素材";
constexpr std::string_view kFolderFailed = "Eagle 文件夹创建失败";

Error Plain(std::string_view message) { return Error::New(std::string(message)); }
Error Plain(std::string_view message, const Error& cause) {
  return Error::WithIdentity(Plain(message), cause);
}
Error BadInput(std::string message) { return NewAppError(400, std::move(message)); }

// Compares names only and resolves nothing, so another spelling of a loopback address is refused.
// The IPv6 entry has no brackets and matches a host that was parsed without them.
bool LoopbackHost(std::string_view host) {
  std::string lower = ToLowerAscii(host);
  return std::find(kLoopbackHosts.begin(), kLoopbackHosts.end(), lower) != kLoopbackHosts.end();
}

// Lets an address with the default port written out equal one without it: http with no port and
// http with port 80 both give "80". Another scheme without a port gives an empty string.
std::string EffectivePort(const outbound::ParsedURL& u) {
  if (!u.port.empty()) return u.port;
  if (u.scheme == "http") return "80";
  if (u.scheme == "https") return "443";
  return {};
}

bool SameTrustedDestination(const outbound::ParsedURL& trusted, const outbound::ParsedURL& target) {
  return ToLowerAscii(Trim(trusted.scheme)) == ToLowerAscii(Trim(target.scheme)) &&
         ToLowerAscii(trusted.host) == ToLowerAscii(target.host) &&
         EffectivePort(trusted) == EffectivePort(target);
}

// Every request must go where the validated address says, whatever sender
// carries it.
class PinnedSender final : public outbound::RequestSender {
 public:
  PinnedSender(std::shared_ptr<const outbound::RequestSender> base, outbound::ParsedURL trusted)
      : base_(std::move(base)), trusted_(std::move(trusted)) {}

  Status RoundTrip(const Context& ctx, const outbound::HttpRequest& request,
                   outbound::ResponseSink& sink) const override {
    // Parses the URL of the request about to leave, so the check covers what is really sent and
    // not what the caller meant to send. User information is refused even when the host matches.
    auto target = outbound::ParseURL(request.url);
    if (!target || target->has_userinfo || !SameTrustedDestination(trusted_, *target)) {
      return Fail(Plain(kNotPinned));
    }
    return base_->RoundTrip(ctx, request, sink);
  }

 private:
  std::shared_ptr<const outbound::RequestSender> base_;
  outbound::ParsedURL trusted_;
};

// The connector's own outbound policy: the loopback hosts and Eagle's port
// only, and only while this user owns the socket listening there.
class OwnerCheckedSender final : public outbound::RequestSender {
 public:
  explicit OwnerCheckedSender(std::shared_ptr<const outbound::RequestSender> base)
      : base_(std::move(base)) {}

  Status RoundTrip(const Context& ctx, const outbound::HttpRequest& request,
                   outbound::ResponseSink& sink) const override {
    auto target = outbound::ParseURL(request.url);
    // Uses the fixed host list and port, not the address of the current call, so it holds even for
    // a request that did not pass through PinnedSender.
    if (!target || target->scheme != "http" || !LoopbackHost(target->host) ||
        target->port != kEaglePortText) {
      return Fail(Plain(kNotPinned));
    }
    // Asked again for each request, because the process behind the port can change between two
    // calls. It runs before the base sender, so a listener that fails the check receives no bytes.
    if (auto owned = CheckLocalListenerOwner(kEaglePort); !owned) return owned;
    return base_->RoundTrip(ctx, request, sink);
  }

 private:
  std::shared_ptr<const outbound::RequestSender> base_;
};

// "localhost" is this machine whatever the resolver says; every other name
// is refused, and literals never reach the lookup.
outbound::HostLookup LoopbackLookup() {
  return [](const Context&, std::string_view host) -> Result<std::vector<outbound::IpAddress>> {
    if (ToLowerAscii(host) != "localhost") return Fail(Error::New("not a loopback host"));
    return std::vector<outbound::IpAddress>{outbound::IpAddress::V4(127, 0, 0, 1),
                                            *outbound::IpAddress::Parse("::1")};
  };
}

// One transport for the process: loopback connections may be reused, and
// it is safe to share between threads.
std::shared_ptr<const outbound::RequestSender> LoopbackTransport() {
  // A function-local static is initialised once, on first use, even when several threads arrive
  // together. A client that was given its own transport does not reach this function.
  static const auto transport = [] {
    outbound::TransportOptions o;
    o.kind = outbound::TargetKind::kOutbound;
    // An empty environment: no proxy variable is read and the switch that
    // refuses local upstreams stays at its default (allowed).
    o.policy = std::make_shared<const outbound::TargetPolicy>(FixedEnv({}), LoopbackLookup());
    o.proxy.env = FixedEnv({});
    auto base = std::make_shared<const outbound::Transport>(std::move(o));
    return std::make_shared<const OwnerCheckedSender>(std::move(base));
  }();
  return transport;
}

// With this callback a redirect is not followed to its new location. A 3xx status that reaches
// JsonRequest is outside 200 to 299 and fails there.
Status DenyRedirects(const Context&, outbound::HttpRequest&,
                     const std::vector<outbound::HttpRequest>&) {
  return Fail(outbound::kErrUseLastResponse);
}

// As a URL query component: space as "+", everything but the unreserved
// characters percent-encoded.
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The loop variable must be unsigned: with a signed char, bytes from 0x80 up would make c >> 4 a
  // negative index into kHex. Bytes are escaped one by one, so "a b/é" in UTF-8 becomes
  // "a+b%2F%C3%A9".
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of a path: "+" stays "+".
std::optional<std::string> PathUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // A cut-off escape fails the whole path: in "a%4" the second digit lies past the end, so lo is
    // -1 and nullopt is returned.
    int hi = i + 1 < s.size() ? HexValue(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    // Together with the loop's own step this passes the whole escape. The output is not decoded a
    // second time, so "%2541" becomes "%41" and not "A".
    i += 2;
  }
  return out;
}

// Reads Eagle's members the way a typed decoder would: an absent or null
// member leaves the default, a member of another type fails the reply.
class Reader {
 public:
  // Keeps a reference, so the object must outlive the reader. A failure sticks in ok_, which lets
  // a caller read many members, ignore the single results and ask ok() once at the end.
  explicit Reader(const bj::object& o) : o_(o) {}
  bool Text(std::string_view key, std::string* out) {
    const bj::value* v = Find(key);
    if (v == nullptr) return true;
    if (!v->is_string()) return ok_ = false;
    *out = std::string(v->get_string());
    return true;
  }
  bool Int(std::string_view key, int64_t* out) {
    const bj::value* v = Find(key);
    if (v == nullptr) return true;
    // Only integers are taken. A number held as a double fails the reply, even 12.0, and so does
    // an unsigned value above INT64_MAX, which the cast could not represent.
    if (v->is_int64()) {
      *out = v->get_int64();
    } else if (v->is_uint64() && v->get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
      *out = static_cast<int64_t>(v->get_uint64());
    } else {
      return ok_ = false;
    }
    return true;
  }
  bool Bool(std::string_view key, bool* out) {
    const bj::value* v = Find(key);
    if (v == nullptr) return true;
    if (!v->is_bool()) return ok_ = false;
    *out = v->get_bool();
    return true;
  }
  bool Texts(std::string_view key, std::vector<std::string>* out) {
    const bj::value* v = Find(key);
    if (v == nullptr) return true;
    if (!v->is_array()) return ok_ = false;
    // Stricter than for members: a null element fails the list. Texts before the bad element are
    // already in out, so the result is usable only while ok() holds.
    for (const bj::value& e : v->get_array()) {
      if (!e.is_string()) return ok_ = false;
      out->emplace_back(e.get_string());
    }
    return true;
  }
  const bj::value* Find(std::string_view key) const {
    const bj::value* v = o_.if_contains(key);
    return v == nullptr || v->is_null() ? nullptr : v;
  }
  bool ok() const { return ok_; }

 private:
  const bj::object& o_;
  bool ok_ = true;
};

// Declared ahead because the two folder decoders call each other. Depth counts list levels: the
// top list is 0, the children of its folders are 1.
bool DecodeFolders(const bj::value* v, std::vector<Folder>* out, size_t depth = 0);

bool DecodeFolder(const bj::value& v, Folder* f, size_t depth) {
  // A null entry decodes to a folder with empty members, and DecodeFolders still appends it.
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  Reader r(v.get_object());
  r.Text("id", &f->id);
  r.Text("name", &f->name);
  r.Text("parentId", &f->parent_id);
  // Children are visited only when the folder's own members were sound, so a bad folder ends the
  // descent at once.
  return r.ok() && DecodeFolders(r.Find("children"), &f->children, depth + 1);
}

bool DecodeFolders(const bj::value* v, std::vector<Folder>* out, size_t depth) {
  if (v == nullptr || v->is_null()) return true;
  // The parser's own nesting limit bounds the recursion already.
  if (!v->is_array() || depth > 4096) return false;
  for (const bj::value& e : v->get_array()) {
    Folder f;
    if (!DecodeFolder(e, &f, depth)) return false;
    out->push_back(std::move(f));
  }
  return true;
}

// Members not named here are ignored. The extension is stored as Eagle wrote it; Items normalises
// it afterwards.
bool DecodeItem(const bj::value& v, Item* item) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  Reader r(v.get_object());
  r.Text("id", &item->id);
  r.Text("name", &item->name);
  r.Int("size", &item->size);
  r.Text("ext", &item->extension);
  r.Texts("tags", &item->tags);
  r.Texts("folders", &item->folder_ids);
  r.Text("url", &item->url);
  r.Text("annotation", &item->annotation);
  r.Int("modificationTime", &item->modification_time);
  r.Int("width", &item->width);
  r.Int("height", &item->height);
  r.Bool("isDeleted", &item->deleted);
  return r.ok();
}

// A missing and a null "data" look the same to the callers, which treat it differently: Library
// and Items return empty results, AddItem an empty id, while ThumbnailPath fails.
const bj::value* Data(const bj::object& reply) {
  const bj::value* v = reply.if_contains("data");
  return v == nullptr || v->is_null() ? nullptr : v;
}

// " .PNG " becomes "png". Just one leading dot is removed.
std::string Extension(std::string_view ext) {
  std::string out = ToLowerAscii(Trim(ext));
  if (out.starts_with('.')) out.erase(0, 1);
  return out;
}

}  // namespace

// A reply whose body is JSON null has an empty root, so Success() is false and the caller reports
// its own failure text.
struct Client::Reply {
  bj::object root;
  bool Success() const {
    const bj::value* s = root.if_contains("status");
    return s != nullptr && s->is_string() && s->get_string() == "success";
  }
};

Result<outbound::ParsedURL> ValidateBaseURL(std::string_view base_url) {
  std::string text = Trim(base_url);
  // The default goes through the same checks as an address that was sent in.
  if (text.empty()) text = kDefaultBaseURL;
  auto parsed = outbound::ParseURL(text);
  if (!parsed || parsed->scheme != "http" || parsed->has_userinfo ||
      (!parsed->path.empty() && parsed->path != "/") || parsed->has_query || parsed->has_fragment) {
    return Fail(BadInput("Eagle 地址必须是 " + std::string(kDefaultBaseURL)));
  }
  if (!LoopbackHost(parsed->host)) {
    return Fail(BadInput("为避免内网代理风险，Eagle 插件只允许连接本机地址"));
  }
  // An address without a port has an empty one here and is refused; it is not read as port 80.
  if (parsed->port != kEaglePortText) return Fail(BadInput("当前 Eagle 插件只支持默认端口 41595"));
  // Both "" and "/" end up empty, so JsonRequest can append its own path directly.
  parsed->path.clear();
  parsed->host = ToLowerAscii(parsed->host);
  return parsed;
}

bool IsMediaDataURL(std::string_view url) {
  std::string_view text = TrimSpace(url);
  if (text.size() <= 5 || ToLowerAscii(text.substr(0, 5)) != "data:") return false;
  size_t comma = text.find(',');
  // The comma must leave room for a type: in "data:,x" it sits at index 5 and the address is
  // refused.
  if (comma == std::string_view::npos || comma < 6) return false;
  std::string_view type = TrimSpace(text.substr(5, comma - 5));
  // Cuts parameters off the type: "DATA:Image/PNG;base64,AAAA" gives "Image/PNG", which passes
  // once lowered. Without a semicolon find returns npos and the whole text stays. What follows the
  // comma is not examined.
  type = TrimSpace(type.substr(0, type.find(';')));
  std::string lower = ToLowerAscii(type);
  return lower.starts_with("image/") || lower.starts_with("video/") || lower.starts_with("audio/");
}

// A folder A holding B and D, with C inside B, comes out as A, B, C, D. The parent is taken from
// the nesting and replaces any parent_id in the input; top-level folders get the argument.
std::vector<Folder> FlattenFolders(const std::vector<Folder>& folders, std::string_view parent_id) {
  std::vector<Folder> out;
  // An explicit stack: a folder tree from outside may be deep.
  struct Frame {
    const std::vector<Folder>* list;
    size_t next;
    std::string parent;
  };
  std::vector<Frame> stack{{&folders, 0, std::string(parent_id)}};
  while (!stack.empty()) {
    // This reference points into the stack and is invalid after the push below, so it must not be
    // used past that point. The folder f belongs to the caller's tree and is not affected.
    Frame& top = stack.back();
    if (top.next == top.list->size()) {
      stack.pop_back();
      continue;
    }
    // The index moves on before the children are pushed, so once their frame is popped the walk
    // resumes at the next sibling.
    const Folder& f = (*top.list)[top.next++];
    out.push_back(Folder{.id = f.id, .name = f.name, .parent_id = top.parent, .children = {}});
    if (!f.children.empty()) stack.push_back(Frame{&f.children, 0, f.id});
  }
  return out;
}

// The one way to Eagle for all calls. A null body sends no content and no Content-Type. The query
// part must arrive already escaped, because only the path is checked below.
Result<Client::Reply> Client::JsonRequest(const Context& ctx, std::string_view method,
                                          const outbound::ParsedURL& base,
                                          std::string_view path_and_query,
                                          const std::string* body) const {
  size_t q = path_and_query.find('?');
  std::string_view path = path_and_query.substr(0, q);
  // A path starting with "//" could be read as a new host, and "#" would begin a fragment and cut
  // off the rest.
  if (path.empty() || !path.starts_with('/') || path.starts_with("//") ||
      path.find_first_of("#\\") != std::string_view::npos) {
    return Fail(Plain(kBadPath));
  }
  outbound::ParsedURL target = base;
  target.has_userinfo = false;
  target.userinfo.clear();
  target.has_fragment = false;
  target.fragment.clear();
  // Trailing slashes are dropped so that the join has exactly one: "/x/" and "/api" give "/x/api".
  // For a base from ValidateBaseURL this is empty.
  std::string own = target.path;
  while (own.ends_with('/')) own.pop_back();
  target.path = own + std::string(path);
  target.has_query = q != std::string_view::npos;
  target.query = target.has_query ? std::string(path_and_query.substr(q + 1)) : std::string();

  outbound::HttpRequest request;
  request.method = std::string(method);
  request.url = target.RequestURL();
  if (body != nullptr) {
    request.body = *body;
    request.headers.Set("Content-Type", "application/json");
  }
  auto trusted = outbound::ParseURL(target.WithoutUserinfoAndFragment());
  if (!trusted) return Fail(Plain(kBadPath));
  // The address check wraps whichever transport is used, while the socket owner is checked only in
  // the default one.
  auto sender = std::make_shared<const PinnedSender>(transport_ ? transport_ : LoopbackTransport(),
                                                     std::move(*trusted));
  outbound::HttpClient client(sender, DenyRedirects, kRequestTimeout);
  auto fetched = client.Fetch(ctx, std::move(request), kMaxReplyBytes);
  if (!fetched) {
    // An oversized reply means that Eagle did answer, so it is reported as unreadable data. Other
    // fetch failures, including those of the two checking senders, take the "cannot connect" text
    // with the real error as cause.
    if (fetched.error().Is(outbound::kErrResponseTooLarge)) {
      return Fail(Plain(kUnparsable, fetched.error()));
    }
    return Fail(Plain(kUnreachable, fetched.error()));
  }
  const int status = fetched->head.status;
  if (status == 404) return Fail(Plain(kNotFound));
  if (status < 200 || status > 299) {
    return Fail(Error::New("Eagle API 返回 HTTP " + std::to_string(status)));
  }
  auto parsed = ParseJson(fetched->body);
  // Null is accepted beside an object; an array, a string or a number is not.
  if (!parsed || !(parsed->is_object() || parsed->is_null())) {
    return Fail(parsed ? Plain(kUnparsable) : Plain(kUnparsable, parsed.error()));
  }
  Reply reply;
  if (parsed->is_object()) reply.root = std::move(parsed->get_object());
  return reply;
}

Result<eagle::Library> Client::Library(const Context& ctx, std::string_view base_url) const {
  auto base = ValidateBaseURL(base_url);
  if (!base) return Fail(base.error());
  auto reply = JsonRequest(ctx, "GET", *base, "/api/library/info", nullptr);
  if (!reply) return Fail(reply.error());
  eagle::Library library;
  std::vector<Folder> tree;
  const bj::value* data = Data(reply->root);
  if (data != nullptr) {
    if (!data->is_object()) return Fail(Plain(kUnparsable));
    Reader r(data->get_object());
    r.Text("applicationVersion", &library.application_version);
    if (const bj::value* lib = r.Find("library")) {
      if (!lib->is_object()) return Fail(Plain(kUnparsable));
      Reader lr(lib->get_object());
      lr.Text("path", &library.library_path);
      lr.Text("name", &library.library_name);
      if (!lr.ok()) return Fail(Plain(kUnparsable));
    }
    if (!r.ok() || !DecodeFolders(r.Find("folders"), &tree)) return Fail(Plain(kUnparsable));
  }
  // Comes after decoding, so a reply with malformed data is called unparsable even when its status
  // also says failure. Items and AddItem keep the same order.
  if (!reply->Success()) return Fail(Plain(kLibraryFailed));
  library.folders = FlattenFolders(tree);
  return library;
}

Result<std::vector<Item>> Client::Items(const Context& ctx, std::string_view base_url,
                                        const ItemQuery& query) const {
  auto base = ValidateBaseURL(base_url);
  if (!base) return Fail(base.error());
  std::map<std::string, std::string> keys;  // encoded in key order
  // A limit outside 1 to 200 falls back to 60 and is not clamped: 500 asks for 60, not 200. A
  // negative offset becomes 0.
  keys["limit"] = std::to_string(
      query.limit >= 1 && query.limit <= kMaxItemLimit ? query.limit : kDefaultItemLimit);
  keys["offset"] = std::to_string(query.offset < 0 ? 0 : query.offset);
  if (!query.folder_id.empty()) keys["folders"] = query.folder_id;
  if (std::string keyword = Trim(query.keyword); !keyword.empty()) keys["keyword"] = keyword;
  std::string encoded;
  // For folder "F1", keyword "red cat" and no limit or offset the result is
  // "folders=F1&keyword=red+cat&limit=60&offset=0".
  for (const auto& [k, v] : keys) {
    if (!encoded.empty()) encoded += '&';
    encoded += QueryEscape(k) + "=" + QueryEscape(v);
  }
  auto reply = JsonRequest(ctx, "GET", *base, "/api/item/list?" + encoded, nullptr);
  if (!reply) return Fail(reply.error());
  std::vector<Item> items;
  if (const bj::value* data = Data(reply->root)) {
    if (!data->is_array()) return Fail(Plain(kUnparsable));
    for (const bj::value& v : data->get_array()) {
      Item item;
      if (!DecodeItem(v, &item)) return Fail(Plain(kUnparsable));
      item.extension = Extension(item.extension);
      items.push_back(std::move(item));
    }
  }
  if (!reply->Success()) return Fail(Plain(kNoItems));
  return items;
}

Result<std::string> Client::ThumbnailPath(const Context& ctx, const outbound::ParsedURL& base,
                                          std::string_view item_id,
                                          std::string_view missing_message,
                                          std::string_view encoding_message) const {
  auto reply =
      JsonRequest(ctx, "GET", base, "/api/item/thumbnail?id=" + QueryEscape(item_id), nullptr);
  if (!reply) return Fail(reply.error());
  const bj::value* data = Data(reply->root);
  // A value of the wrong type is a malformed reply; an absent or blank one means that Eagle has no
  // path for the item, which gets the caller's own text.
  if (data != nullptr && !data->is_string()) return Fail(Plain(kUnparsable));
  if (!reply->Success() || data == nullptr || Trim(data->get_string()).empty()) {
    return Fail(Plain(missing_message));
  }
  // Eagle's path is percent-encoded and has to be decoded before it can be compared with, or
  // opened on, the disk.
  auto path = PathUnescape(data->get_string());
  if (!path) return Fail(Plain(encoding_message));
  return std::move(*path);
}

Result<File> Client::OpenItemFile(const Context& ctx, std::string_view base_url,
                                  std::string_view item_id, const ItemFileRule& rule) const {
  // Checked before the first request, so a bad id costs no exchange with Eagle.
  if (!ValidItemID(item_id)) return Fail(BadInput(std::string(kBadItemID)));
  auto base = ValidateBaseURL(base_url);
  if (!base) return Fail(base.error());
  // Fetched anew for each file, since the user may have switched to another library. Its path goes
  // to the rule, which decides where the item's file lies.
  auto library = Library(ctx, base_url);
  if (!library) return Fail(library.error());
  auto thumbnail = ThumbnailPath(ctx, *base, item_id, rule.missing, rule.encoding);
  if (!thumbnail) return Fail(thumbnail.error());
  auto path = rule.place(*thumbnail, item_id, library->library_path);
  if (!path) return Fail(path.error());
  return OpenLocalFile(*path, rule.unreadable);
}

Result<File> Client::OpenFile(const Context& ctx, std::string_view base_url,
                              std::string_view item_id) const {
  // Eagle is asked for the thumbnail here too; OriginalPath works out the original file from that
  // answer. The four values follow the member order of ItemFileRule.
  return OpenItemFile(ctx, base_url, item_id,
                      {"Eagle 未返回素材路径", "Eagle 素材路径编码无效", &OriginalPath,
                       "无法读取 Eagle 原始文件，请确认素材库仍处于可用状态"});
}

Result<File> Client::OpenThumbnail(const Context& ctx, std::string_view base_url,
                                   std::string_view item_id) const {
  return OpenItemFile(ctx, base_url, item_id,
                      {"Eagle 未返回缩略图路径", "Eagle 缩略图路径编码无效",
                       &ThumbnailInsideLibrary, "无法读取 Eagle 缩略图"});
}

Result<CreatedItem> Client::AddItem(const Context& ctx, std::string_view base_url,
                                    const AddItemRequest& request) const {
  if (!IsMediaDataURL(request.url)) {
    return Fail(BadInput("写入 Eagle 只接受图片、视频或音频数据"));
  }
  // Blank names are refused, but an accepted name is sent as given, with its outer spaces;
  // CreateFolder sends the trimmed one.
  if (Trim(request.name).empty()) return Fail(BadInput("写入 Eagle 时必须提供素材名称"));
  auto base = ValidateBaseURL(base_url);
  if (!base) return Fail(base.error());
  bj::object body{{"url", request.url}, {"name", request.name}};
  if (!request.folder_id.empty()) body["folderId"] = request.folder_id;
  if (!request.tags.empty()) {
    bj::array tags;
    for (const std::string& t : request.tags) tags.emplace_back(t);
    body["tags"] = std::move(tags);
  }
  if (!request.annotation.empty()) body["annotation"] = request.annotation;
  if (!request.website.empty()) body["website"] = request.website;
  // Zero stands for "not given", as the empty string does for the optional texts, and the member
  // is left out.
  if (request.modification_time != 0) body["modificationTime"] = request.modification_time;
  const std::string text = WriteJson(body);
  auto reply = JsonRequest(ctx, "POST", *base, "/api/item/addFromURL", &text);
  if (!reply) return Fail(reply.error());
  CreatedItem created;
  if (const bj::value* data = Data(reply->root)) {
    if (!data->is_object()) return Fail(Plain(kUnparsable));
    Reader r(data->get_object());
    // An absent id is no failure: the item is returned with an empty id, so callers cannot count
    // on having one.
    if (!r.Text("id", &created.id)) return Fail(Plain(kUnparsable));
  }
  if (!reply->Success()) return Fail(Plain(kAddRefused));
  return created;
}

Status Client::CreateFolder(const Context& ctx, std::string_view base_url, std::string_view name,
                            std::string_view parent_id) const {
  std::string folder = Trim(name);
  if (folder.empty()) return Fail(BadInput("Eagle 文件夹名称不能为空"));
  auto base = ValidateBaseURL(base_url);
  if (!base) return Fail(base.error());
  bj::object body{{"folderName", folder}};
  // A blank parent is left out of the request and not sent as an empty string.
  if (std::string parent = Trim(parent_id); !parent.empty()) body["parent"] = parent;
  const std::string text = WriteJson(body);
  auto reply = JsonRequest(ctx, "POST", *base, "/api/folder/create", &text);
  if (!reply) return Fail(reply.error());
  // Only the status is read. Whatever Eagle says about the new folder is dropped, so a caller that
  // needs its id has to list the folders again.
  if (!reply->Success()) return Fail(Plain(kFolderFailed));
  return Ok();
}

}  // namespace zolvex::eagle
