// The Eagle image library application on its own address (127.0.0.1:41595),
// over a library folder of its own: the library's name and folders, items
// listed with a keyword over names and tags, and each item's thumbnail path
// inside its item folder (images/<id>.info), where its file lies beside it.
// Every request's target is kept in `seen`.
import { mkdirSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { createServer as createSocketServer } from "node:net";
import { join } from "node:path";

export const kEaglePort = 41595;

// Eagle's port is one per machine: a test that counts on what answers
// there (nothing, then its own fake) holds this lock throughout, as the
// program's own tests of the port do (base/testing/machine_lock.h, the same
// name), so another test run on the machine takes its turn. The lock is a
// name in the kernel's abstract socket namespace: it goes with the process
// that holds it, however that ends. Resolves with its release.
export async function holdEaglePort() {
  for (;;) {
    const server = createSocketServer();
    const taken = await new Promise((resolve, reject) => {
      server.once("error", (e) => (e.code === "EADDRINUSE" ? resolve(false) : reject(e)));
      server.listen({ path: "\0zolvex-test-eagle-port" }, () => resolve(true));
    });
    if (taken) {
      server.unref();
      return () => new Promise((resolve) => server.close(resolve));
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

export async function startFakeEagle(root, items) {
  const library = join(root, "镜头参考.library");
  for (const it of items) {
    const dir = join(library, "images", `${it.id}.info`);
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, `${it.name}.${it.ext}`), it.bytes);
    writeFileSync(join(dir, `${it.name}_thumbnail.png`), it.bytes);
  }
  const seen = [];
  const reply = (res, data) => {
    res.writeHead(200, { "Content-Type": "application/json" });
    res.end(JSON.stringify({ status: "success", data }));
  };
  const server = createServer((req, res) => {
    seen.push(req.url);
    const url = new URL(req.url, `http://127.0.0.1:${kEaglePort}`);
    if (url.pathname === "/api/library/info") {
      return reply(res, {
        applicationVersion: "4.0.0",
        library: { path: library, name: "镜头参考" },
        folders: [{ id: "F1", name: "场景", children: [{ id: "F2", name: "夜景", children: [] }] }],
      });
    }
    if (url.pathname === "/api/item/list") {
      const keyword = url.searchParams.get("keyword") ?? "";
      const listed = items.filter((it) => !keyword || it.name.includes(keyword) || it.tags.some((t) => t.includes(keyword)));
      return reply(
        res,
        listed.map((it) => ({
          id: it.id,
          name: it.name,
          ext: it.ext,
          size: it.bytes.length,
          tags: it.tags,
          folders: ["F1"],
          width: 64,
          height: 64,
          isDeleted: false,
        })),
      );
    }
    if (url.pathname === "/api/item/thumbnail") {
      const it = items.find((x) => x.id === url.searchParams.get("id"));
      if (!it) return reply(res, "");
      return reply(res, join(library, "images", `${it.id}.info`, `${it.name}_thumbnail.png`));
    }
    res.writeHead(404).end();
  });
  // Other tests run alongside this one, and any of their connections may
  // hold Eagle's port as its passing local port for a moment: try again for
  // a while before giving up.
  for (let attempt = 0; ; attempt++) {
    try {
      await new Promise((resolve, reject) => {
        server.once("error", reject);
        server.listen(kEaglePort, "127.0.0.1", () => {
          server.off("error", reject);
          resolve();
        });
      });
      break;
    } catch (e) {
      if (e.code !== "EADDRINUSE" || attempt >= 50) throw e;
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
  }
  return { seen, close: () => new Promise((resolve) => server.close(resolve)) };
}
