// The user's feed address of the data folder ("update-feed.json"), chosen
// in the page's update settings. A blank address means the build's own.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/kernel/error.h"

namespace zolvex::desktopupdate {

// What the page shows of the feed: the address in use, the build's, and
// the verification key (an Ed25519 public key, so it may be shown).
struct FeedSetting {
  // The address the engine uses: the environment's when it fixes one,
  // else the user's, else the build's.
  std::string feed_url;
  std::string saved_feed_url;  // the user's address; "" when none is saved
  std::string default_feed_url;
  bool custom = false;  // the user has saved an address
  // The environment fixes the feed (a test build's test feed or
  // ZOLVEX_UPDATE_FEED_URL): a saved address waits until it no longer does.
  bool from_environment = false;
  bool key_present = false;
  std::string public_key;
};
std::string FeedSettingJson(const FeedSetting& setting);

// The text a feed on this machine, a private network or a link-local
// address gets: the updater never reaches such an address.
inline constexpr char kFeedAddressRefused[] = "不允许访问本机、内网或链路本地地址";

// The normalised https address, or a 400 in the user's words: not https,
// no host, or a host that is a local name or a loopback, private,
// link-local, unspecified or multicast literal. Names are not resolved
// here; the updater's transport checks what they resolve to.
Result<std::string> CheckFeedAddress(std::string_view url);

// The saved address of the data folder; "" when none is saved or the file
// cannot be read.
std::string SavedFeedURL(const std::filesystem::path& data_dir);
// Checks and saves the address (0600, atomically); a blank one removes the
// saved address.
Status SaveFeedURL(const std::filesystem::path& data_dir, std::string_view url);

// The setting as the page shows it, for the data folder and the build.
FeedSetting ReadFeedSetting(const std::filesystem::path& data_dir);

}  // namespace zolvex::desktopupdate
