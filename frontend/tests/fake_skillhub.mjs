// A skills market on 127.0.0.1 for the skills page: search, catalogue,
// release records, single files and ZIP archives below the market's base
// path, each in the market's envelope. Releases are built from their files
// here (digests, manifest, content hash and archive), so what is served
// passes the program's install checks unless a test changes it. `down`
// makes every request end without an answer.
import { createHash } from "node:crypto";
import { createServer } from "node:http";
import { deflateRawSync } from "node:zlib";

export const kBasePath = "/api/zolvex/skillhub/v1";

const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) {
    c ^= b;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  }
  return (c ^ 0xffffffff) >>> 0;
}

// A ZIP of deflated entries, in the order given.
export function zip(entries) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const [name, content] of entries) {
    const nameBytes = Buffer.from(name, "utf8");
    const data = Buffer.from(content);
    const packed = deflateRawSync(data);
    const crc = crc32(data);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt16LE(0x0800, 6);
    local.writeUInt16LE(8, 8);
    local.writeUInt16LE(0, 10);
    local.writeUInt16LE(0x21, 12);
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(packed.length, 18);
    local.writeUInt32LE(data.length, 22);
    local.writeUInt16LE(nameBytes.length, 26);
    local.writeUInt16LE(0, 28);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(20, 4);
    central.writeUInt16LE(20, 6);
    central.writeUInt16LE(0x0800, 8);
    central.writeUInt16LE(8, 10);
    central.writeUInt16LE(0, 12);
    central.writeUInt16LE(0x21, 14);
    central.writeUInt32LE(crc, 16);
    central.writeUInt32LE(packed.length, 20);
    central.writeUInt32LE(data.length, 24);
    central.writeUInt16LE(nameBytes.length, 28);
    central.writeUInt32LE(offset, 42);
    locals.push(local, nameBytes, packed);
    centrals.push(central, nameBytes);
    offset += local.length + nameBytes.length + packed.length;
  }
  const directory = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(entries.length, 8);
  end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(directory.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, directory, end]);
}

// The skill package's content hash: per path in byte order, the path, a
// zero byte, the content and a zero byte.
function contentHash(files) {
  const h = createHash("sha256");
  const paths = Object.keys(files).sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
  for (const p of paths) {
    h.update(Buffer.from(p, "utf8"));
    h.update(Buffer.from([0]));
    h.update(Buffer.from(files[p]));
    h.update(Buffer.from([0]));
  }
  return h.digest("hex");
}

function mimeOf(path) {
  if (path.endsWith(".md")) return "text/markdown; charset=utf-8";
  if (path.endsWith(".png")) return "image/png";
  return "text/plain; charset=utf-8";
}

// A release of `skillId` made of `files` (path -> text or bytes); `more`
// sets or overrides members of the record.
export function makeRelease(skillId, releaseId, versionLabel, files, more = {}) {
  const archive = zip(Object.entries(files));
  const manifest = Object.entries(files)
    .map(([path, content]) => ({ path, sha256: sha256(Buffer.from(content)), size: Buffer.from(content).length, mimeType: mimeOf(path) }))
    .sort((a, b) => Buffer.compare(Buffer.from(a.path), Buffer.from(b.path)));
  const record = {
    skillId,
    name: more.name ?? skillId,
    description: more.description ?? "",
    license: "MIT",
    sourceUrl: "",
    versionLabel,
    requirements: ["zolvex.zadavu"],
    showcase: [],
    releaseId,
    author: "市场作者",
    contentHash: contentHash(files),
    archiveSha256: sha256(archive),
    archiveBytes: archive.length,
    files: manifest,
    downloadUrl: `skills/${skillId}/releases/${releaseId}/archive`,
    publishedAt: "2026-03-04T05:06:07Z",
    ...more,
  };
  return { record, archive, files };
}

function envelope(res, status, body) {
  res.writeHead(status, { "Content-Type": "application/json" });
  res.end(JSON.stringify(body));
}

export async function startFakeSkillhub() {
  const releases = new Map(); // "skill/release" -> { record, archive, files }
  const state = { down: false, requests: [] };
  const server = createServer((req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    state.requests.push(url.pathname + url.search);
    if (state.down) {
      req.socket.destroy();
      return;
    }
    if (!url.pathname.startsWith(kBasePath + "/")) return envelope(res, 404, { success: false, reason: "not_found" });
    const sub = url.pathname.slice(kBasePath.length + 1);
    const q = url.searchParams;
    if (sub === "search" || sub === "catalog") {
      const text = (q.get("q") ?? "").toLowerCase();
      const page = Number(q.get("page") ?? "1");
      const size = Number(q.get("pageSize") ?? "20");
      const hits = [...releases.values()]
        .map((r) => r.record)
        .filter((r) => `${r.name} ${r.description} ${r.skillId}`.toLowerCase().includes(text));
      const slice = hits.slice((page - 1) * size, page * size);
      const items =
        sub === "catalog"
          ? slice
          : slice.map((r) => ({
              kind: "skill",
              skillId: r.skillId,
              releaseId: r.releaseId,
              versionLabel: r.versionLabel,
              name: r.name,
              description: r.description,
              author: r.author,
              license: r.license,
              sourceUrl: r.sourceUrl,
              requirements: r.requirements,
              compatibility: { status: "supported", reasons: [] },
              verification: "unverified",
            }));
      return envelope(res, 200, { success: true, data: { items, total: hits.length, page, pageSize: size, target: q.get("target") ?? "" } });
    }
    const m = /^skills\/([^/]+)\/releases\/([^/]+)(\/file|\/archive)?$/.exec(sub);
    const release = m && releases.get(`${decodeURIComponent(m[1])}/${decodeURIComponent(m[2])}`);
    if (!release) return envelope(res, 404, { success: false, reason: "not_found", message: "找不到该资源" });
    if (!m[3]) return envelope(res, 200, { success: true, data: release.record });
    if (m[3] === "/archive") {
      res.writeHead(200, { "Content-Type": "application/zip" });
      return res.end(release.archive);
    }
    const content = release.files[q.get("path") ?? ""];
    if (content === undefined) return envelope(res, 404, { success: false, reason: "not_found", message: "找不到该文件" });
    res.writeHead(200, { "Content-Type": "application/octet-stream" });
    res.end(Buffer.from(content));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}${kBasePath}`,
    state,
    put(release) {
      releases.set(`${release.record.skillId}/${release.record.releaseId}`, release);
    },
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections?.();
        server.close(resolve);
      }),
  };
}
