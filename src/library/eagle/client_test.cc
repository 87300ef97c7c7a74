/*
 * Drives the Eagle client against a loopback fake and pins the request targets, the JSON handed to
 * the page and the exact error texts. Each test gets a fresh fixture: a temporary library folder
 * on disk, the fake that answers with paths into it, and a client whose requests a forwarder
 * carries to the fake's port. Opening a file needs both halves, because the fake supplies the
 * library and thumbnail paths while the bytes come from the real folder. A test therefore scripts
 * the fake before it calls the client. The fake's request count shows whether a refusal came
 * before or after Eagle was asked.
 */
#include "library/eagle/client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "library/eagle/fake_eagle_test_support.h"
#include "library/eagle/page_json.h"

namespace zolvex::eagle {
namespace {

namespace fs = std::filesystem;
using testing_support::FakeEagle;
using testing_support::JsonReply;
using testing_support::PortForwarder;
using testing_support::WriteBytes;
using zolvex::testing::FakeRequest;
using zolvex::testing::FakeResponse;

// Reads at offset 0 with pread, so the descriptor's own position does not move and the same file
// can be read again. The buffer has the reported size, which means a size that is too small cuts
// the text short. A failed read gives an empty string.
std::string ReadAll(const File& f) {
  std::string out(static_cast<size_t>(f.size), '\0');
  ssize_t n = ::pread(f.body.get(), out.data(), out.size(), 0);
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

// Checks the whole shape of an input error, not just its text. ASSERT_NE leaves only this helper,
// before `app` is dereferenced; the calling test carries on with its next line.
void ExpectBadInput(const Error& e, const std::string& message) {
  const AppError* app = FindAppError(e);
  ASSERT_NE(app, nullptr) << e.Text();
  EXPECT_EQ(app->status, 400);
  EXPECT_EQ(app->code, 400);
  EXPECT_EQ(app->reason, "invalid_argument");
  EXPECT_EQ(app->message, message);
}

class EagleClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(eagle_.server.ok());
    // canonical() throws when its path does not exist, so it is applied to the temporary folder
    // and not to the library still to be created. Resolving it here makes paths built from root_
    // read the same as what realpath returns, even if the temporary folder is reached through a
    // link.
    root_ = fs::canonical(tmp_.path()) / "Library.library";
    fs::create_directories(root_ / "images");
    eagle_.SetLibraryPath(root_.string());
  }

  // An item folder with the given files; the thumbnail Eagle reports is
  // `thumbnail` inside it.
  fs::path Item(const std::string& id,
                std::initializer_list<std::pair<std::string, std::string>> files,
                const std::string& thumbnail) {
    fs::path dir = root_ / "images" / (id + ".info");
    fs::create_directories(dir);
    // Each item holds this file, so the search for an original has to pass over it.
    WriteBytes(dir / "metadata.json", "{}");
    for (const auto& [name, bytes] : files) WriteBytes(dir / name, bytes);
    // Only the path text is registered. The file need not exist, which lets a test put a link in
    // its place later or name something absent.
    eagle_.SetThumbnail(id, (dir / thumbnail).string());
    return dir;
  }

  zolvex::testing::TempDir tmp_;
  fs::path root_;
  FakeEagle eagle_;
  // Must stay below eagle_: members are built in declaration order and this initializer reads the
  // fake's port.
  Client client_{std::make_shared<PortForwarder>(eagle_.server.port())};
  Context ctx_ = Context::Background();
};

// Bad base addresses are told apart by three messages: one for the shape of the URL, one for the
// host and one for the port. Accepted spellings must each lead to a request.
TEST_F(EagleClientTest, AddressesAreCheckedBeforeEagleIsAsked) {
  const std::string kScheme = "Eagle 地址必须是 http://127.0.0.1:41595";
  const std::string kHost = "为避免内网代理风险，Eagle 插件只允许连接本机地址";
  const std::string kPort = "当前 Eagle 插件只支持默认端口 41595";
  // Each row is wrong in one respect, so its message shows which check refused it. A URL without a
  // port is refused too, not given 41595, and "041595" fails although its number is the same, so
  // the port's spelling counts.
  const std::pair<std::string, std::string> refused[] = {
      {"https://127.0.0.1:41595", kScheme},
      {"http://127.0.0.1:41595/api", kScheme},
      {"http://127.0.0.1:41595/?x=1", kScheme},
      {"http://127.0.0.1:41595/#top", kScheme},
      {"http://me@127.0.0.1:41595", kScheme},
      {"127.0.0.1:41595", kScheme},
      {"http://192.168.1.2:41595", kHost},
      {"http://127.0.0.2:41595", kHost},
      {"http://eagle.local:41595", kHost},
      {"http://127.0.0.1:80", kPort},
      {"http://127.0.0.1", kPort},
      {"http://localhost:041595", kPort},
  };
  for (const auto& [base, message] : refused) {
    auto library = client_.Library(ctx_, base);
    ASSERT_FALSE(library) << base;
    ExpectBadInput(library.error(), message);
  }
  // A refused address costs no request, which also lets the count below start from zero.
  EXPECT_EQ(eagle_.server.RequestCount(), 0u);

  // Blank text stands for the default address, and scheme and host are matched without regard to
  // case. The forwarder replaces host and port, so all of these spellings end at the same fake,
  // with one request each.
  for (const char* base : {"", "  ", "http://127.0.0.1:41595", "http://localhost:41595/",
                           "HTTP://LOCALHOST:41595", "http://[::1]:41595"}) {
    auto library = client_.Library(ctx_, base);
    ASSERT_TRUE(library) << base << ": " << library.error().Text();
  }
  EXPECT_EQ(eagle_.server.RequestCount(), 6u);
}

// Parents come from the nesting, not from the reply: "junk" on the top folder A vanishes, while A1
// gets A. The order is depth first, so A1x comes before its uncle A2. The library path stays in
// the result but is absent from the page's JSON.
TEST_F(EagleClientTest, LibraryFlattensTheFolderTreeAndKeepsItsPathFromThePage) {
  eagle_.SetFolders(ParseJson(R"([
    {"id":"A","name":"Shots","parentId":"junk","children":[
      {"id":"A1","name":"Day","children":[{"id":"A1x","name":"Wide"}]},
      {"id":"A2","name":"Night"}]},
    {"id":"B","name":"Props"}])")
                        .value());
  auto library = client_.Library(ctx_, "");
  ASSERT_TRUE(library) << library.error().Text();
  EXPECT_EQ(library->library_path, root_.string());
  std::string page = WriteJson(LibraryToJson(*library));
  EXPECT_EQ(
      page,
      R"({"applicationVersion":"4.0.0","libraryName":"Test","folders":[)"
      R"({"id":"A","name":"Shots"},{"id":"A1","name":"Day","parentId":"A"},)"
      R"({"id":"A1x","name":"Wide","parentId":"A1"},{"id":"A2","name":"Night","parentId":"A"},)"
      R"({"id":"B","name":"Props"}]})");
  EXPECT_EQ(eagle_.server.Requests().at(0).target, "/api/library/info");
}

TEST_F(EagleClientTest, ItemQueriesAreBoundedAndEncodedInKeyOrder) {
  struct Case {
    ItemQuery query;
    std::string target;
  };
  // A limit out of range falls back to 60 instead of the nearest bound: 500 and 0 both give 60,
  // while 1 and 200 pass. A negative offset becomes 0. Keywords are trimmed and a blank one is
  // left out; a space is sent as "+" and "&" as "%26", so it cannot split the query.
  const Case cases[] = {
      {{.limit = 500}, "/api/item/list?limit=60&offset=0"},
      {{.limit = 0, .offset = -3}, "/api/item/list?limit=60&offset=0"},
      {{.keyword = "   ", .limit = 200, .offset = 5}, "/api/item/list?limit=200&offset=5"},
      {{.folder_id = "F 1", .keyword = " a b&c ", .limit = 1},
       "/api/item/list?folders=F+1&keyword=a+b%26c&limit=1&offset=0"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(client_.Items(ctx_, "", c.query));
  }
  auto requests = eagle_.server.Requests();
  // Has to be an ASSERT, since the loop below indexes `cases` by the number of requests.
  ASSERT_EQ(requests.size(), std::size(cases));
  for (size_t i = 0; i < requests.size(); ++i) EXPECT_EQ(requests[i].target, cases[i].target);
}

// The first item shows the renaming and cleaning: " .PNG" becomes "png", "folders" becomes
// "folderIds" and "isDeleted" becomes "deleted". The second shows the gaps: size and time default
// to 0 and texts and lists to empty, but width and height are left out altogether. Deleted items
// are passed on, not filtered.
TEST_F(EagleClientTest, ItemsComeBackUnderThePagesKeys) {
  eagle_.SetItems(ParseJson(R"([
    {"id":"I1","name":"cat","size":1234,"ext":" .PNG","tags":["pet"],"folders":["A"],
     "url":"https://example.com","annotation":"note","modificationTime":1700000000000,
     "width":640,"height":480,"isDeleted":false},
    {"id":"I2","name":"old","ext":"jpg","isDeleted":true}])")
                      .value());
  auto items = client_.Items(ctx_, "", {});
  ASSERT_TRUE(items) << items.error().Text();
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ(WriteJson(ItemToJson((*items)[0])),
            R"({"id":"I1","name":"cat","size":1234,"extension":"png","tags":["pet"],)"
            R"("folderIds":["A"],"url":"https://example.com","annotation":"note",)"
            R"("modificationTime":1700000000000,"width":640,"height":480,"deleted":false})");
  EXPECT_EQ(WriteJson(ItemToJson((*items)[1])),
            R"({"id":"I2","name":"old","size":0,"extension":"jpg","tags":[],"folderIds":[],)"
            R"("url":"","annotation":"","modificationTime":0,"deleted":true})");
}

// Sorts failures that come after a request was sent. A 200 reply can still fail, through its
// "status" key, through text that is not JSON or through a field of the wrong type.
TEST_F(EagleClientTest, RepliesThatAreNotSuccessesFailWithTheirMessages) {
  struct Case {
    FakeResponse reply;
    std::string message;
  };
  FakeResponse huge = JsonReply(boost::json::object{{"status", "success"}});
  // The filler alone is kMaxReplyBytes long, so the JSON around it takes the body past that size.
  huge.body = R"({"status":"success","data":")" + std::string(kMaxReplyBytes, 'x') + R"("})";
  const Case cases[] = {
      {JsonReply(boost::json::object{{"status", "error"}}),
       "Eagle 未返回成功状态，请确认 Eagle 已启动并打开素材库"},
      {FakeResponse::Text(404, "no"),
       "Eagle 未找到当前接口或素材，请确认 Eagle 已打开素材库并使用默认 API 地址"},
      {FakeResponse::Text(500, "boom"), "Eagle API 返回 HTTP 500"},
      {FakeResponse::Redirect(302, "http://127.0.0.1:41595/api/library/info2"),
       "Eagle API 返回 HTTP 302"},
      {FakeResponse::Text(200, "not json"), "Eagle API 返回了无法解析的数据"},
      {JsonReply(ParseJson(R"({"status":"success","data":{"folders":"x"}})").value()),
       "Eagle API 返回了无法解析的数据"},
      {huge, "Eagle API 返回了无法解析的数据"},
  };
  for (const Case& c : cases) {
    // Takes the place of the fixture's own handler for this path, so each turn of the loop answers
    // with its own reply.
    eagle_.server.Handle("/api/library/info", [&](const FakeRequest&) { return c.reply; });
    auto library = client_.Library(ctx_, "");
    ASSERT_FALSE(library) << c.message;
    EXPECT_EQ(library.error().Text(), c.message);
    // These failures lie with Eagle and not with the caller's input, so they carry no AppError,
    // unlike a refused address or item ID.
    EXPECT_EQ(FindAppError(library.error()), nullptr);
  }
  // The redirect was handed back, not followed.
  EXPECT_EQ(eagle_.server.RequestCount(), std::size(cases));
}

// The reply promises ten body bytes and sends none, which leaves the client waiting until its
// context runs out. The user sees the general connection message, while the error can still be
// recognised as an exceeded deadline.
TEST_F(EagleClientTest, TheCallersContextBoundsTheCall) {
  eagle_.server.Handle("/api/library/info", [](const FakeRequest&) {
    FakeResponse r;
    r.content_length = 10;
    r.stream = [](zolvex::testing::ResponseWriter& w) {
      // The 30 seconds are a backstop far beyond the 300 ms deadline. Normally the loop ends
      // sooner, by the stop token or by a failed write.
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!w.stop_token().stop_requested() && std::chrono::steady_clock::now() < until) {
        if (!w.Write("")) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    };
    return r;
  });
  Context bounded = ctx_.WithTimeout(std::chrono::milliseconds(300));
  auto library = client_.Library(bounded, "");
  ASSERT_FALSE(library);
  EXPECT_EQ(library.error().Text(), "无法连接 Eagle，请确认 Eagle 已启动并打开素材库");
  EXPECT_TRUE(library.error().Is(kErrDeadlineExceeded));
}

// The direct route to an original: dropping "_thumbnail" from "photo_thumbnail.png" gives
// "photo.png", which exists, so the folder is not scanned. The size of 7 is the length of
// "PNGDATA".
TEST_F(EagleClientTest, OpensTheOriginalBesideItsThumbnail) {
  Item("PHOTO1", {{"photo.png", "PNGDATA"}, {"photo_thumbnail.png", "THUMB"}},
       "photo_thumbnail.png");
  auto file = client_.OpenFile(ctx_, "", "PHOTO1");
  ASSERT_TRUE(file) << file.error().Text();
  EXPECT_EQ(file->name, "photo.png");
  EXPECT_EQ(file->mime_type, "image/png");
  EXPECT_EQ(file->size, 7);
  EXPECT_EQ(ReadAll(*file), "PNGDATA");

  auto thumb = client_.OpenThumbnail(ctx_, "", "PHOTO1");
  ASSERT_TRUE(thumb) << thumb.error().Text();
  EXPECT_EQ(thumb->name, "photo_thumbnail.png");
  EXPECT_EQ(ReadAll(*thumb), "THUMB");
  auto targets = eagle_.server.Requests();
  // The thumbnail lookup is the second request of the OpenFile call, so this index depends on the
  // order in which the client asks.
  EXPECT_EQ(targets.at(1).target, "/api/item/thumbnail?id=PHOTO1");
}

// In none of these folders does the name derived from the thumbnail exist (clip.png, x.png,
// data.png), so the original is found by listing the folder.
TEST_F(EagleClientTest, FindsTheOriginalByScanningTheItemFolder) {
  Item("CLIP1", {{"clip.mp4", "MP4"}, {"clip_thumbnail.png", "T"}}, "clip_thumbnail.png");
  // Two originals are left and the smaller path, a.mov, wins whatever order the folder is listed
  // in. The capitals in "0_THUMBNAIL.jpg" matter: it sorts before a.mov and would be chosen if the
  // marker were matched by case.
  Item("TWO", {{"b.mov", "B"}, {"a.mov", "A"}, {"x_thumbnail.png", "T"}, {"0_THUMBNAIL.jpg", "T"}},
       "x_thumbnail.png");
  // An extension without a known media type still opens, under the general binary type.
  Item("ODD", {{"data.zzq", "Z"}, {"data_thumbnail.png", "T"}}, "data_thumbnail.png");
  struct Case {
    std::string id;
    std::string name;
    std::string mime;
  };
  const Case cases[] = {{"CLIP1", "clip.mp4", "video/mp4"},
                        {"TWO", "a.mov", "video/quicktime"},
                        {"ODD", "data.zzq", "application/octet-stream"}};
  for (const Case& c : cases) {
    auto file = client_.OpenFile(ctx_, "", c.id);
    ASSERT_TRUE(file) << c.id << ": " << file.error().Text();
    EXPECT_EQ(file->name, c.name);
    EXPECT_EQ(file->mime_type, c.mime);
  }
}

// The boundary is the item's own folder after links are resolved, not the library and not the
// path's text. Four items each cross it in a different way.
TEST_F(EagleClientTest, LinksLeadingOutOfTheItemFolderAreRefused) {
  const fs::path outside = tmp_.path() / "secret.png";
  WriteBytes(outside, "SECRET");
  // The thumbnail Eagle names is a link to a file outside the library.
  fs::path dir = Item("LINKED", {{"pic.png", "P"}}, "pic_thumbnail.png");
  // Made after Item(), which registered the path without writing a file there.
  fs::create_symlink(outside, dir / "pic_thumbnail.png");
  // The original is such a link, beside a real thumbnail.
  fs::path dir2 = Item("ORIG", {{"pic_thumbnail.png", "T"}}, "pic_thumbnail.png");
  fs::create_symlink(outside, dir2 / "pic.png");
  // The whole item folder is a link out of the library.
  fs::create_directories(tmp_.path() / "elsewhere" / "x.info");
  WriteBytes(tmp_.path() / "elsewhere" / "x.info" / "x_thumbnail.png", "T");
  fs::create_directory_symlink(tmp_.path() / "elsewhere" / "x.info",
                               root_ / "images" / "AWAY.info");
  // The text of this path lies inside the library; only resolving the folder link shows that it
  // leads out.
  eagle_.SetThumbnail("AWAY", (root_ / "images" / "AWAY.info" / "x_thumbnail.png").string());
  // Eagle names a file of another item.
  Item("OTHER", {{"o.png", "O"}}, "o.png");
  Item("NOSY", {{"n.png", "N"}}, "n.png");
  // The target is a real file within the library, but in another item's folder, so a check against
  // the library root alone would let it through.
  eagle_.SetThumbnail("NOSY", (root_ / "images" / "OTHER.info" / "o.png").string());

  // An empty error text means that the call has to succeed.
  struct Case {
    std::string id;
    std::string file_error;
    std::string thumbnail_error;
  };
  const std::string kOutside = "Eagle 素材路径不在当前素材库内";
  const std::string kThumbOutside = "Eagle 缩略图路径不在当前素材库内";
  // ORIG gets a different message because its item folder and thumbnail are in order. Its pic.png
  // is discarded both as the derived name and in the scan, which leaves no original, while the
  // thumbnail still opens.
  const Case cases[] = {
      {"LINKED", kOutside, kThumbOutside},
      {"ORIG", "Eagle 原始文件不存在", ""},
      {"AWAY", kOutside, kThumbOutside},
      {"NOSY", kOutside, kThumbOutside},
  };
  for (const Case& c : cases) {
    auto file = client_.OpenFile(ctx_, "", c.id);
    if (c.file_error.empty()) {
      ASSERT_TRUE(file) << c.id << ": " << file.error().Text();
      EXPECT_NE(ReadAll(*file), "SECRET");
    } else {
      ASSERT_FALSE(file) << c.id;
      EXPECT_EQ(file.error().Text(), c.file_error) << c.id;
    }
    auto thumb = client_.OpenThumbnail(ctx_, "", c.id);
    if (c.thumbnail_error.empty()) {
      ASSERT_TRUE(thumb) << c.id << ": " << thumb.error().Text();
    } else {
      ASSERT_FALSE(thumb) << c.id;
      EXPECT_EQ(thumb.error().Text(), c.thumbnail_error) << c.id;
    }
  }
}

// Decoding is percent decoding only: "%20" becomes a space, but "+" stays a plus, as the file name
// needs.
TEST_F(EagleClientTest, ThumbnailPathsArePercentDecoded) {
  fs::path dir = Item("ENC", {{"my photo+1.png", "ORIGINAL"}}, "my photo+1_thumbnail.png");
  WriteBytes(dir / "my photo+1_thumbnail.png", "T");
  eagle_.SetThumbnail("ENC", (dir / "my%20photo+1_thumbnail.png").string());
  auto file = client_.OpenFile(ctx_, "", "ENC");
  ASSERT_TRUE(file) << file.error().Text();
  EXPECT_EQ(ReadAll(*file), "ORIGINAL");

  // "zz" is not a pair of hex digits, so decoding fails. The two calls report it with different
  // messages.
  eagle_.SetThumbnail("ENC", (dir / "bad%zz.png").string());
  auto bad = client_.OpenFile(ctx_, "", "ENC");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "Eagle 素材路径编码无效");
  auto bad_thumb = client_.OpenThumbnail(ctx_, "", "ENC");
  ASSERT_FALSE(bad_thumb);
  EXPECT_EQ(bad_thumb.error().Text(), "Eagle 缩略图路径编码无效");

  // The fake answers an ID it does not know with an error status, which here becomes a message
  // about the missing path.
  auto missing = client_.OpenFile(ctx_, "", "UNKNOWN");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "Eagle 未返回素材路径");
}

// An ID becomes part of a folder name, so separators, dot names and blanks are refused. " x" is
// not trimmed into a valid ID.
TEST_F(EagleClientTest, BadItemIDsAreRefusedBeforeEagleIsAsked) {
  for (const char* id : {"..", "a/b", "a:b", "", " x"}) {
    auto file = client_.OpenFile(ctx_, "", id);
    ASSERT_FALSE(file) << id;
    ExpectBadInput(file.error(), "Eagle 素材 ID 无效");
    auto thumb = client_.OpenThumbnail(ctx_, "", id);
    ASSERT_FALSE(thumb) << id;
    ExpectBadInput(thumb.error(), "Eagle 素材 ID 无效");
  }
  EXPECT_EQ(eagle_.server.RequestCount(), 0u);
}

// The item itself is sound and its picture serves as its own thumbnail, so only the library path
// can cause the failure. The four paths are relative, empty, nonexistent and a plain file.
TEST_F(EagleClientTest, ALibraryFolderThatIsNotAFolderIsRefused) {
  Item("PHOTO1", {{"photo.png", "P"}}, "photo.png");
  for (std::string path :
       {std::string("relative/lib"), std::string(""), (tmp_.path() / "missing").string(),
        (root_ / "images" / "PHOTO1.info" / "photo.png").string()}) {
    eagle_.SetLibraryPath(path);
    auto file = client_.OpenFile(ctx_, "", "PHOTO1");
    ASSERT_FALSE(file) << path;
    EXPECT_EQ(file.error().Text(), "Eagle 素材库路径无效，无法安全读取原文件") << path;
  }
}

// Both refusals happen without a request, which is why the accepted item is request 0. The media
// type is matched without regard to case, but address and name go out as given, including the
// blanks around " cat ".
TEST_F(EagleClientTest, AddsMediaItems) {
  AddItemRequest bad{.url = "data:application/pdf;base64,AAAA", .name = "doc"};
  auto refused = client_.AddItem(ctx_, "", bad);
  ASSERT_FALSE(refused);
  ExpectBadInput(refused.error(), "写入 Eagle 只接受图片、视频或音频数据");
  AddItemRequest unnamed{.url = "data:image/png;base64,AAAA", .name = "  "};
  auto blank = client_.AddItem(ctx_, "", unnamed);
  ASSERT_FALSE(blank);
  ExpectBadInput(blank.error(), "写入 Eagle 时必须提供素材名称");
  EXPECT_EQ(eagle_.server.RequestCount(), 0u);

  AddItemRequest good{.url = "DATA:Image/PNG;base64,AAAA", .name = " cat ", .tags = {"pet"}};
  auto created = client_.AddItem(ctx_, "", good);
  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_EQ(created->id, "NEW1");
  auto sent = eagle_.server.Requests().at(0);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/api/item/addFromURL");
  EXPECT_EQ(sent.Header("Content-Type"), "application/json");
  EXPECT_EQ(sent.body, R"({"url":"DATA:Image/PNG;base64,AAAA","name":" cat ","tags":["pet"]})");
}

// The type must be an image, video or audio type and a comma must follow: "data:image/png" fails
// for want of one. Blanks around the address or the type, capitals and parameters do not matter.
TEST_F(EagleClientTest, MediaDataAddresses) {
  const std::pair<const char*, bool> cases[] = {
      {"data:image/png;base64,AA", true},
      {" DATA:Video/MP4,AA ", true},
      {"data: audio/mpeg ;x=1,AA", true},
      {"data:application/pdf,AA", false},
      {"data:,AA", false},
      {"data:", false},
      {"https://x/a.png", false},
      {"data:image/png", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(IsMediaDataURL(url), ok) << url;
}

// Name and parent are trimmed here, unlike the name of an added item. An empty parent is left out
// of the body instead of being sent as an empty string.
TEST_F(EagleClientTest, CreatesFolders) {
  auto blank = client_.CreateFolder(ctx_, "", "  ", "P");
  ASSERT_FALSE(blank);
  ExpectBadInput(blank.error(), "Eagle 文件夹名称不能为空");
  ASSERT_TRUE(client_.CreateFolder(ctx_, "", " Shots ", " P1 "));
  ASSERT_TRUE(client_.CreateFolder(ctx_, "", "Top", ""));
  auto sent = eagle_.server.Requests();
  // The blank name added no request, so the two accepted folders sit at 0 and 1.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body, R"({"folderName":"Shots","parent":"P1"})");
  EXPECT_EQ(sent[1].body, R"({"folderName":"Top"})");

  eagle_.server.Handle("/api/folder/create", [](const FakeRequest&) {
    return JsonReply(boost::json::object{{"status", "error"}});
  });
  auto failed = client_.CreateFolder(ctx_, "", "Top", "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "Eagle 文件夹创建失败");
}

}  // namespace
}  // namespace zolvex::eagle
