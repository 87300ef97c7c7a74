/*
 * Builds small folder trees in temporary directories and checks which Node and script
 * BundledConfig picks from them. The first test walks a table of Linux layouts; the second covers
 * a folder in the script's place, an empty program path and Windows. Each lookup is given its own
 * path list, so the machine's PATH has no part in the results.
 */
#include "providers/agenthost/bundled.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/testing/temp_dir.h"

namespace zolvex::agenthost {
namespace {

namespace fs = std::filesystem;

void Executable(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n";
  // A file made by ofstream has no execute bit, so it is set here.
  fs::permissions(p, fs::perms::owner_all);
}

void Script(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "";
}

TEST(BundledConfigTest, LinuxFindsTheScriptBesideOrUnderShareAndItsNode) {
  struct Case {
    const char* name;
    std::vector<std::string> scripts;  // relative to the temporary root
    std::vector<std::string> nodes;    // executables made
    const char* want_node;             // "" when none is found
    const char* want_script;
  };
  const std::vector<Case> cases = {
      {"nothing shipped", {}, {"sys/node"}, "", ""},
      {"the script beside the program runs on the system's node",
       {"app/agent-host/server.mjs"},
       {"sys/node"},
       "sys/node",
       "app/agent-host/server.mjs"},
      {"a shipped runtime comes first",
       {"app/agent-host/server.mjs"},
       {"sys/node", "app/agent-host/runtime/bin/node"},
       "app/agent-host/runtime/bin/node",
       "app/agent-host/server.mjs"},
      {"an installed share folder",
       {"share/zolvex/agent-host/server.mjs"},
       {"sys/node"},
       "sys/node",
       "share/zolvex/agent-host/server.mjs"},
      {"beside the program wins over share",
       {"app/agent-host/server.mjs", "share/zolvex/agent-host/server.mjs"},
       {"sys/node"},
       "sys/node",
       "app/agent-host/server.mjs"},
      {"no node anywhere", {"app/agent-host/server.mjs"}, {}, "", ""},
  };
  for (const Case& c : cases) {
    // A fresh directory for each case keeps one layout's files out of the next.
    testing::TempDir dir;
    Executable(dir / "app" / "Zolvex");
    for (const std::string& s : c.scripts) Script(dir / s);
    for (const std::string& n : c.nodes) Executable(dir / n);
    // The list opens with a relative entry and a folder that is not created, so the lookup has to
    // get past both to reach sys.
    const std::string path_list =
        "relative:" + (dir / "empty").string() + ":" + (dir / "sys").string();
    HostConfig got = BundledConfig(dir / "app" / "Zolvex", "linux", path_list);
    if (std::string(c.want_node).empty()) {
      EXPECT_TRUE(got.host_command.empty()) << c.name << ": " << got.host_command;
      EXPECT_TRUE(got.host_args.empty()) << c.name;
      continue;
    }
    EXPECT_EQ(got.host_command, (dir / c.want_node).string()) << c.name;
    // LinuxConfig returns the canonical script path, so the expected one gets the same treatment;
    // otherwise the ".." of the share folder or a linked temporary root would break the
    // comparison.
    EXPECT_EQ(got.host_args,
              std::vector<std::string>{fs::weakly_canonical(dir / c.want_script).string()})
        << c.name;
  }
}

TEST(BundledConfigTest, AFolderNamedLikeTheScriptOrABlankProgramFindsNothing) {
  testing::TempDir dir;
  Executable(dir / "sys/node");
  fs::create_directories(dir / "app/agent-host/server.mjs");
  // A Node is on the path list, so only the folder in the script's place can empty the result.
  EXPECT_TRUE(
      BundledConfig(dir / "app/Zolvex", "linux", (dir / "sys").string()).host_command.empty());
  EXPECT_TRUE(BundledConfig("", "linux", (dir / "sys").string()).host_command.empty());
  // Only Linux looks on PATH; elsewhere the runtime must be shipped.
  fs::remove(dir / "app/agent-host/server.mjs");
  Script(dir / "app/agent-host/server.mjs");
  EXPECT_TRUE(
      BundledConfig(dir / "app/Zolvex", "windows", (dir / "sys").string()).host_command.empty());
}

}  // namespace
}  // namespace zolvex::agenthost
