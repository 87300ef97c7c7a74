// The package's tables, built once: the built-in presets, the image
// contracts, the two Midjourney prompt patterns, the protocol defaults and
// the video contracts, in that order. The data is compiled into the
// program, so a failure is a defect of the build: the program stops with
// the message. The desktop program and the command-line program's
// standalone program (which holds its plug-in commands) call MustLoad at the
// top of main so the defect shows at once; every accessor loads on first use
// as well. The workspace commands use none of the tables and skip it.
//
// After loading the tables are read-only and need no lock.
#pragma once

#include <memory>
#include <vector>

#include "base/kernel/error.h"
#include "providers/providerpreset/image_contract.h"
#include "providers/providerpreset/preset.h"
#include "providers/providerpreset/protocol_defaults.h"
#include "providers/providerpreset/video_contract.h"

namespace re2 {
class RE2;
}

namespace zolvex::providerpreset {

struct Tables {
  std::vector<ChannelPreset> builtins;
  std::vector<ImageContract> image_contracts;
  std::shared_ptr<const re2::RE2> mj_ratio_flag;
  std::shared_ptr<const re2::RE2> mj_unsupported_flag;
  ProtocolDefaults defaults;
  std::vector<VideoContract> video_contracts;
};

// Builds the tables from the given catalogue folder and the compiled texts.
Result<Tables> BuildTables(std::span<const CatalogFile> catalog);

// Loads the tables once; stops the program when they do not load.
void MustLoad();
const Tables& LoadedTables();

}  // namespace zolvex::providerpreset
