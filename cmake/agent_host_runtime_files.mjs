// Prints, one a line and relative to the agent host folder given as the
// argument, the files of its node_modules that the host loads when it
// runs: it loads its SQLite binding the way the host's session store does
// (records.mjs), opens a database and runs a statement, and lists what
// Node loaded from there (the scripts, the native module) and the
// package.json of each package they belong to, which Node reads to find
// them. Exits 1 when the binding does not load. Build step of
// cmake/stage_shipped.cmake; the installed host's test runs it too.
import { existsSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join, relative, resolve, sep } from "node:path";

const host = process.argv[2] ? resolve(process.argv[2]) : "";
if (!host) {
  console.error("usage: agent_host_runtime_files.mjs <agent host folder>");
  process.exit(2);
}
const require = createRequire(join(host, "records.mjs"));
try {
  const Database = require("better-sqlite3");
  const db = new Database(":memory:");
  db.prepare("SELECT 1").get();
  db.close();
} catch (e) {
  console.error(`the agent host's SQLite binding does not load: ${e.message}`);
  process.exit(1);
}
const modules = join(host, "node_modules") + sep;
const files = new Set();
for (const loaded of Object.keys(require.cache)) {
  if (!loaded.startsWith(modules)) continue;
  files.add(relative(host, loaded));
  // The package the file belongs to: its nearest folder with a package.json
  // below node_modules.
  for (let dir = dirname(loaded); dir.startsWith(modules); dir = dirname(dir)) {
    if (existsSync(join(dir, "package.json"))) {
      files.add(relative(host, join(dir, "package.json")));
      break;
    }
  }
}
for (const f of [...files].sort()) console.log(f);
