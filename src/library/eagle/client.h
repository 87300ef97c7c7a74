// The client of Eagle's local HTTP API. Eagle is an image library that
// runs on this machine and answers on loopback port 41595; the client
// reads the open library's name and folders, lists items, opens an item's
// original file or thumbnail from the library folder on disk, adds an item
// and creates a folder.
//
// Every call takes the Eagle address the page sent ("baseUrl", blank for
// the default). Only plain HTTP to 127.0.0.1, localhost or [::1] on port
// 41595 is accepted, and every request is checked against that address
// once more just before it is sent. With no transport given, requests go
// through the outbound layer with a policy of their own (those hosts and
// that port only, no proxy, no redirect followed), and only after the
// kernel's socket table shows that the socket listening on the port
// belongs to this user, since any local user could listen there. Each call
// is bounded by its context and by 120 s, and a reply may be at most
// 16 MiB. Nothing is cached or retried.
//
// Bad input fails with a 400 "invalid_argument" AppError before Eagle is
// asked; everything that goes wrong with Eagle or the disk is a plain
// error whose text is the user's message.
//
// A Client is an immutable value; any number of calls may run at once from
// any thread. A File belongs to its caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "library/eagle/library_paths.h"
#include "system/outbound/http.h"
#include "system/outbound/url.h"

namespace zolvex::eagle {

inline constexpr std::string_view kDefaultBaseURL = "http://127.0.0.1:41595";
inline constexpr uint16_t kEaglePort = 41595;
inline constexpr std::chrono::seconds kRequestTimeout{120};
inline constexpr int64_t kMaxReplyBytes = int64_t{16} << 20;
inline constexpr int64_t kDefaultItemLimit = 60;
inline constexpr int64_t kMaxItemLimit = 200;

struct Folder {
  std::string id{};
  std::string name{};
  std::string parent_id{};
  std::vector<Folder> children{};
};

struct Library {
  std::string application_version{};
  std::string library_name{};
  std::string library_path{};     // never shown to the page
  std::vector<Folder> folders{};  // flat, depth first; no children
};

struct ItemQuery {
  std::string folder_id{};
  std::string keyword{};
  int64_t limit = 0;
  int64_t offset = 0;
};

struct Item {
  std::string id{};
  std::string name{};
  int64_t size = 0;
  std::string extension{};
  std::vector<std::string> tags{};
  std::vector<std::string> folder_ids{};
  std::string url{};
  std::string annotation{};
  int64_t modification_time = 0;
  int64_t width = 0;
  int64_t height = 0;
  bool deleted = false;
};

struct AddItemRequest {
  std::string url{};  // a data address of an image, a video or a sound
  std::string name{};
  std::string folder_id{};
  std::vector<std::string> tags{};
  std::string annotation{};
  std::string website{};
  int64_t modification_time = 0;
};

struct CreatedItem {
  std::string id{};
};

class Client {
 public:
  // The program's client.
  Client() = default;
  // Tests hand in the transport that carries every request (after the
  // address check), in place of the owner-checked loopback one.
  explicit Client(std::shared_ptr<const outbound::RequestSender> transport)
      : transport_(std::move(transport)) {}

  Result<eagle::Library> Library(const Context& ctx, std::string_view base_url) const;
  Result<std::vector<Item>> Items(const Context& ctx, std::string_view base_url,
                                  const ItemQuery& query) const;
  Result<File> OpenFile(const Context& ctx, std::string_view base_url,
                        std::string_view item_id) const;
  Result<File> OpenThumbnail(const Context& ctx, std::string_view base_url,
                             std::string_view item_id) const;
  Result<CreatedItem> AddItem(const Context& ctx, std::string_view base_url,
                              const AddItemRequest& request) const;
  Status CreateFolder(const Context& ctx, std::string_view base_url, std::string_view name,
                      std::string_view parent_id) const;

 private:
  struct Reply;
  Result<Reply> JsonRequest(const Context& ctx, std::string_view method,
                            const outbound::ParsedURL& base, std::string_view path_and_query,
                            const std::string* body) const;
  Result<std::string> ThumbnailPath(const Context& ctx, const outbound::ParsedURL& base,
                                    std::string_view item_id, std::string_view missing_message,
                                    std::string_view encoding_message) const;
  // How one of the item's files is found from the thumbnail path Eagle
  // answers: the two texts of a missing or badly encoded path, where the
  // file lies inside the library, and the text of a file that cannot be
  // read.
  struct ItemFileRule {
    std::string_view missing;
    std::string_view encoding;
    Result<std::string> (*place)(std::string_view thumbnail_path, std::string_view item_id,
                                 std::string_view library_path);
    std::string_view unreadable;
  };
  Result<File> OpenItemFile(const Context& ctx, std::string_view base_url, std::string_view item_id,
                            const ItemFileRule& rule) const;

  std::shared_ptr<const outbound::RequestSender> transport_;
};

// The page's address checked: blank means the default; plain http, no user
// information, path empty or "/", no query or fragment, one of the three
// loopback hosts, port 41595. The path comes back empty.
Result<outbound::ParsedURL> ValidateBaseURL(std::string_view base_url);

// A trimmed "data:" address whose media type is image/*, video/* or
// audio/*, in any case.
bool IsMediaDataURL(std::string_view url);

// Eagle's folder tree as one list, depth first, each folder carrying its
// parent's id and no children.
std::vector<Folder> FlattenFolders(const std::vector<Folder>& folders,
                                   std::string_view parent_id = {});

}  // namespace zolvex::eagle
