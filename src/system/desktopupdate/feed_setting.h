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
  // The key comes from ZOLVEX_UPDATE_PUBLIC_KEY, not from the build.
  bool key_from_environment = false;
  std::string public_key;
};
std::string FeedSettingJson(const FeedSetting& setting);

// The normalised https address, or a 400 in the user's words: not https,
// no host, or a host the updater's transport would refuse without a
// lookup: a local name, or an address on this machine, a private, shared
// or reserved network or link-local, however it is spelled ("127.1" and
// "2130706433" are 127.0.0.1), refused with the transport's own words.
// Names are not resolved here (the setting may be saved offline); the
// transport checks what they resolve to.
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
