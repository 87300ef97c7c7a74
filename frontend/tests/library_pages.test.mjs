// The library past its first page: 130 assets in one folder read page by
// page, searched and filtered with the route's counts beside each filter,
// the address keeping what is shown across a reload; and every picker of
// the library ("从素材库添加", the timeline's shelf, a character's picture)
// reaching an asset beyond the first 40 by its search.
import assert from "node:assert/strict";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { addFromPalette, openPanel } from "./board_view.mjs";
import { kTokenHeader, newPage, png, sharedHarness, until, wav } from "./harness.mjs";

const shots = process.env.ZOLVEX_SCREENSHOTS ?? mkdtempSync(join(tmpdir(), "zx-library-pages-"));
const kWindow = { width: 1280, height: 720 };
const kCount = 130;
const pad = (i) => String(i).padStart(3, "0");

// The folder's assets, newest first by their index: page 1 holds 129-90,
// page 3 holds 49-10. A picture, a clip and a sound stored once each; the
// filters' facts spread over the indexes.
const kVideo = 20;
const kSound = 15;
const kindOf = (i) => (i === kVideo || i % 10 === 3 ? "video" : i === kSound || i % 10 === 7 ? "audio" : "image");
const titleOf = (i) => (i === kVideo ? "雨夜追车.mp4" : i === kSound ? "远处雷声.wav" : `镜头素材 ${pad(i)}`);

let folderId = "";
const stored = {};

const shared = sharedHarness({ before, after }, async ({ harness }) => {
  const upload = async (bytes, name, type) => {
    const form = new FormData();
    form.append("file", new Blob([bytes], { type }), name);
    const r = await fetch(harness.url + "/api/resources", { method: "POST", headers: { [kTokenHeader]: harness.token }, body: form });
    assert.equal(r.status, 200, await r.clone().text());
    return (await r.json()).data.resource;
  };
  const video = Buffer.from(await (await fetch(harness.url + "/auth/sample-video.mp4")).arrayBuffer());
  stored.image = await upload(png(64, 64), "still.png", "image/png");
  stored.video = await upload(video, "clip.mp4", "video/mp4");
  stored.audio = await upload(wav(1), "sound.wav", "audio/wav");
  folderId = (await harness.api("POST", "/asset-folders", { name: "一年的素材" })).body.data.folder.id;
  const now = Date.now();
  const put = async (doc) => {
    const r = await harness.api("PUT", `/assets/${doc.id}`, { asset: doc });
    assert.equal(r.status, 200, JSON.stringify(r.body));
  };
  for (let i = 0; i < kCount; i++) {
    const kind = kindOf(i);
    const resource = stored[kind];
    // The first thirty were last changed years ago: not "recent".
    const at = new Date(i < 30 ? Date.UTC(2020, 0, 1, 0, i) : now - (kCount - i) * 60_000).toISOString();
    const metadata = {};
    if (i % 7 === 0) metadata.favorite = true;
    if (i % 4 === 0) metadata.projectName = "雨夜";
    if (i % 4 === 1) metadata.projectIds = ["elsewhere"];
    await put({
      id: `year-${pad(i)}`,
      kind,
      title: titleOf(i),
      folderId,
      coverUrl: "",
      tags: [],
      createdAt: at,
      updatedAt: at,
      ...(i % 5 === 0 ? { source: "生成任务" } : {}),
      metadata,
      data: { storageKey: `resource:${resource.id}`, mimeType: resource.mimeType, bytes: resource.size, ...(kind === "image" ? { width: 64, height: 64 } : kind === "video" ? { width: 160, height: 90, durationMs: 1000 } : { durationMs: 1000 }) },
    });
  }
  // Two more outside the folder: the side counts are the whole library's.
  for (const n of [1, 2]) {
    await put({ id: `loose-${n}`, kind: "image", title: `散落的图片 ${n}`, coverUrl: "", tags: [], data: { storageKey: `resource:${stored.image.id}`, width: 64, height: 64, bytes: stored.image.size, mimeType: "image/png" } });
  }
});

const api = (method, path, body) => shared.harness.api(method, path, body);
const routePage = async (query) => {
  const r = await api("GET", `/assets?${new URLSearchParams({ page: "1", ...query })}`);
  assert.equal(r.status, 200, JSON.stringify(r.body));
  return r.body.data;
};
const titles = (page) => page.locator(".zx-asset-grid .zx-asset-card figcaption").allTextContents();
const pageOf = (page) => page.getByTestId("page-of").first();
const count = async (locator) => Number(await locator.getByTestId("count").textContent());

test("130 assets of a folder: the third page, a search into it, each filter's count as the route's, and a reload that keeps page, search and filters", async () => {
  const page = await newPage(shared.browser, shared.harness, { viewport: kWindow, colorScheme: "dark" });
  await page.goto(shared.harness.url + "/library");
  await page.getByRole("button", { name: "一年的素材", exact: true }).click();
  await pageOf(page).getByText("第 1 / 4 页 · 共 130 个").waitFor();
  await page.getByRole("button", { name: "下一页" }).first().click();
  await pageOf(page).getByText("第 2 / 4 页").waitFor();
  await page.getByRole("button", { name: "下一页" }).first().click();
  await pageOf(page).getByText("第 3 / 4 页 · 共 130 个").waitFor();
  // The route's third page, in its order: assets 49 down to 10.
  const third = await routePage({ page: "3", folderId });
  assert.deepEqual(third.assets.map((a) => a.id), Array.from({ length: 40 }, (_, k) => `year-${pad(49 - k)}`));
  assert.deepEqual(await titles(page), third.assets.map((a) => a.title));
  await page.screenshot({ path: join(shots, "library-page-3.png") });

  // A search finds an asset of page 3 alone.
  await page.getByLabel("搜索素材").fill("素材 041");
  await pageOf(page).getByText("第 1 / 1 页 · 共 1 个").waitFor();
  assert.deepEqual(await titles(page), ["镜头素材 041"]);
  assert.equal((await routePage({ folderId, q: "素材 041" })).total, 1);
  await page.getByRole("button", { name: "清除搜索" }).click();
  await pageOf(page).getByText("第 1 / 4 页 · 共 130 个").waitFor();

  // Each side count is the route's, over the whole library.
  const counts = await routePage({ folderId });
  const kinds = page.getByRole("group", { name: "按类型" });
  const kindCounts = counts.kindCounts;
  assert.deepEqual(kindCounts, { image: 2 + 102, video: 14, audio: 14 });
  assert.equal(await count(kinds.getByRole("button", { name: /^全部/ })), 132);
  for (const [kind, word] of [["image", "图片"], ["video", "视频"], ["audio", "音频"]]) {
    assert.equal(await count(kinds.getByRole("button", { name: new RegExp(`^${word}`) })), kindCounts[kind], word);
  }
  const quick = page.getByRole("group", { name: "筛选" });
  const filters = [
    ["收藏", "favorite", counts.favoriteTotal],
    ["最近 30 天", "recent", counts.recentTotal],
    ["生成的", "generated", counts.generatedTotal],
  ];
  assert.deepEqual(filters.map((f) => f[2]), [19, 100 + 2, 26]);
  for (const [word, , total] of filters) {
    assert.equal(await count(quick.getByRole("button", { name: new RegExp(`^${word}`) })), total, word);
  }
  const projectOptions = await page.getByLabel("按项目").locator("option").evaluateAll((os) => os.map((o) => [o.value, o.textContent]));
  assert.deepEqual(
    projectOptions.slice(1).sort(),
    Object.entries(counts.projectCounts).map(([k, n]) => [k, `${k}（${n}）`]).sort(),
  );
  assert.equal(counts.projectCounts["雨夜"], 33);
  // And each filter chosen lists what the route lists for the folder.
  const shows = async (query) => {
    const want = await routePage({ folderId, ...query });
    await pageOf(page).getByText(`共 ${want.total} 个`).waitFor();
    assert.deepEqual(await titles(page), want.assets.map((a) => a.title));
  };
  await kinds.getByRole("button", { name: /^视频/ }).click();
  await shows({ kind: "video" });
  await kinds.getByRole("button", { name: /^全部/ }).click();
  for (const [word, key] of filters) {
    const chip = quick.getByRole("button", { name: new RegExp(`^${word}`) });
    await chip.click();
    await shows({ [key]: "1" });
    await chip.click();
  }
  await page.getByLabel("按项目").selectOption("雨夜");
  await shows({ project: "雨夜" });
  await page.getByLabel("按项目").selectOption("");
  await pageOf(page).getByText("共 130 个").waitFor();

  // A search, a kind, a filter and a page: the address keeps them all.
  await kinds.getByRole("button", { name: /^图片/ }).click();
  await quick.getByRole("button", { name: /^最近 30 天/ }).click();
  await page.getByLabel("搜索素材").fill("镜头素材");
  await page.getByLabel("搜索素材").press("Enter");
  const query = { folderId, kind: "image", recent: "1", q: "镜头素材" };
  const first = await routePage(query);
  assert.ok(first.total > 40, `${first.total} recent pictures`);
  await pageOf(page).getByText(`第 1 / 2 页 · 共 ${first.total} 个`).waitFor();
  await page.getByRole("button", { name: "下一页" }).first().click();
  await pageOf(page).getByText(`第 2 / 2 页 · 共 ${first.total} 个`).waitFor();
  const address = new URL(page.url());
  assert.deepEqual(Object.fromEntries(address.searchParams), { folder: folderId, q: "镜头素材", kind: "image", recent: "1", page: "2" });
  await page.reload();
  await pageOf(page).getByText(`第 2 / 2 页 · 共 ${first.total} 个`).waitFor();
  assert.equal(await page.getByLabel("搜索素材").inputValue(), "镜头素材");
  assert.equal(await kinds.getByRole("button", { name: /^图片/ }).getAttribute("aria-pressed"), "true");
  assert.equal(await quick.getByRole("button", { name: /^最近 30 天/ }).getAttribute("aria-pressed"), "true");
  assert.equal(await quick.getByRole("button", { name: /^收藏/ }).getAttribute("aria-pressed"), "false");
  assert.ok((await page.locator(".zx-folder.active").textContent()).includes("一年的素材"));
  assert.deepEqual(await titles(page), (await routePage({ ...query, page: "2" })).assets.map((a) => a.title));
  await page.screenshot({ path: join(shots, "library-filtered-reloaded.png") });
  await page.context().close();
});

const kFirstPageIds = Array.from({ length: 40 }, (_, k) => `year-${pad(kCount - 1 - k)}`);

// Enter searches at once; the same text is not searched for again when
// the typing's rest ends, which would take the user back to page 1 after
// they had moved on (the page's own clock, run by hand, ends the rest).
test("a search sent with Enter keeps the page the user moves to after it", async () => {
  const page = await newPage(shared.browser, shared.harness, { viewport: kWindow, colorScheme: "dark" });
  await page.clock.install();
  await page.goto(`${shared.harness.url}/library?folder=${folderId}`);
  await pageOf(page).getByText(`共 ${kCount} 个`).waitFor();
  await page.getByLabel("搜索素材").fill("镜头素材");
  await page.getByLabel("搜索素材").press("Enter");
  const first = await routePage({ folderId, q: "镜头素材" });
  const last = Math.ceil(first.total / 40);
  await pageOf(page).getByText(`第 1 / ${last} 页 · 共 ${first.total} 个`).waitFor();
  await page.getByRole("button", { name: "下一页" }).first().click();
  await pageOf(page).getByText(`第 2 / ${last} 页`).waitFor();
  await page.clock.runFor(1000);
  // What the rest's end set is rendered and its effects run: React does
  // its work in message tasks, which the installed clock leaves real.
  for (let i = 0; i < 4; i++) {
    await page.evaluate(() => new Promise((done) => {
      const c = new MessageChannel();
      c.port1.onmessage = () => done();
      c.port2.postMessage(0);
    }));
  }
  assert.equal(new URL(page.url()).searchParams.get("page"), "2");
  await pageOf(page).getByText(`第 2 / ${last} 页 · 共 ${first.total} 个`).waitFor();
  await page.context().close();
});

test("从素材库添加 finds a clip and a sound past the first 40 by search and makes a node of each kind; the timeline's shelf reaches them too", async () => {
  const id = "pick-past-40";
  const made = await api("PUT", `/zadavu-projects/${id}`, { project: { id, revision: 0, title: "挑选", nodes: [], connections: [] } });
  assert.equal(made.status, 200, JSON.stringify(made.body));
  // Neither is on the library's first page.
  const firstPage = await routePage({});
  assert.ok(!firstPage.assets.some((a) => [`year-${pad(kVideo)}`, `year-${pad(kSound)}`].includes(a.id)));
  assert.ok(firstPage.assets.every((a) => kFirstPageIds.includes(a.id) || a.id.startsWith("loose-")));

  const page = await newPage(shared.browser, shared.harness, { viewport: kWindow, colorScheme: "dark" });
  await page.goto(`${shared.harness.url}/canvas/${id}`);
  await page.getByTestId("revision").waitFor();
  for (const [word, kind, assetId] of [
    ["雨夜追车", "video", `year-${pad(kVideo)}`],
    ["远处雷声", "audio", `year-${pad(kSound)}`],
  ]) {
    await addFromPalette(page, "从素材库添加");
    const picker = page.getByRole("dialog", { name: "选择素材" });
    await picker.getByTestId("page-of").getByText("共 132 个").waitFor();
    await picker.getByLabel("搜索素材").fill(word);
    await picker.getByTestId("page-of").getByText("第 1 / 1 页 · 共 1 个").waitFor();
    if (kind === "audio") await page.screenshot({ path: join(shots, "library-picker-search.png") });
    await picker.getByRole("button", { name: titleOf(kind === "video" ? kVideo : kSound) }).click();
    await page.locator(`.react-flow__node [data-node-type="${kind}"]`).waitFor();
    const nodes = await until(async () => {
      const doc = (await api("GET", `/zadavu-projects/${id}`)).body.data.project;
      return JSON.stringify(doc.nodes.filter((n) => n.type === kind).map((n) => n.metadata.assetId));
    }, JSON.stringify([assetId]));
    assert.equal(nodes, JSON.stringify([assetId]), `${kind} node saved with its asset`);
  }

  // The timeline's shelf: the same search, the clip added to its track.
  await openPanel(page, "时间线");
  await page.getByRole("button", { name: "从素材库加入" }).click();
  const shelf = page.getByRole("region", { name: "素材库媒体" });
  await shelf.getByTestId("page-of").getByText("共 132 个").waitFor();
  await shelf.getByLabel("搜索素材").fill("雨夜追车");
  await shelf.getByTestId("page-of").getByText("共 1 个").waitFor();
  await shelf.getByRole("listitem").filter({ hasText: "雨夜追车.mp4" }).getByRole("button", { name: "加入" }).click();
  const clip = await until(async () => {
    const doc = (await api("GET", `/zadavu-projects/${id}`)).body.data.project;
    return (doc.timeline?.clips ?? []).map((c) => c.directMedia?.storageKey ?? "").join(",");
  }, `resource:${stored.video.id}`);
  assert.equal(clip, `resource:${stored.video.id}`);
  await page.screenshot({ path: join(shots, "library-timeline-shelf.png") });
  await page.context().close();
});

test("a character's picture is chosen from past the library's first page by search", async () => {
  const project = (await api("POST", "/projects", { name: "角色挑图" })).body.data.project.id;
  const made = await api("POST", `/projects/${project}/characters`, { name: "周屿" });
  assert.equal(made.status, 200, JSON.stringify(made.body));
  const page = await newPage(shared.browser, shared.harness, { viewport: kWindow, colorScheme: "dark" });
  await page.goto(`${shared.harness.url}/projects/${project}`);
  const character = page.locator(".zx-character", { hasText: "周屿" });
  await character.getByTestId("visual-status").getByText("未设置形象").waitFor();
  await character.getByRole("button", { name: "周屿 的形象图片" }).click();
  const picker = page.getByRole("dialog", { name: "选择素材库图片" });
  await picker.getByTestId("page-of").getByText(`共 ${2 + 102} 个`).waitFor();
  await picker.getByLabel("搜索素材").fill("素材 041");
  await picker.getByTestId("page-of").getByText("共 1 个").waitFor();
  await page.screenshot({ path: join(shots, "library-character-picker.png") });
  await picker.getByRole("button", { name: "镜头素材 041" }).click();
  assert.equal(await character.getByRole("button", { name: "周屿 的形象图片" }).textContent(), "镜头素材 041");
  await character.getByRole("button", { name: "设为形象" }).click();
  await character.locator(`img[src*="${stored.image.id}"]`).waitFor();
  const detail = (await api("GET", `/projects/${project}/characters/${made.body.data.asset.id}`)).body.data;
  assert.deepEqual(detail.character.representations.map((r) => [r.role, r.resourceId]), [["primary", stored.image.id]]);
  await page.context().close();
});

// Inside a folder the side counts stay the whole library's (132 beside a
// folder of 130), and the page says so beside them.
test("the filter counts inside a folder say they count the whole library", async () => {
  const page = await newPage(shared.browser, shared.harness, { viewport: kWindow, colorScheme: "dark" });
  await page.goto(`${shared.harness.url}/library?folder=${folderId}`);
  await pageOf(page).getByText(`共 ${kCount} 个`).waitFor();
  const kinds = page.getByRole("group", { name: "按类型" });
  assert.equal(await count(kinds.getByRole("button", { name: /^全部/ })), kCount + 2);
  const scope = page.getByTestId("count-scope");
  assert.equal(await scope.textContent(), "数量按整个素材库统计");
  // The words sit with the counts they explain, on the same row.
  const [words, chips] = [await scope.boundingBox(), await kinds.boundingBox()];
  assert.ok(Math.abs(words.y + words.height / 2 - (chips.y + chips.height / 2)) < chips.height, JSON.stringify([words, chips]));
  await page.screenshot({ path: join(shots, "library-folder-counts.png") });
  await page.context().close();
});

// A pasted text far past the search's limit is refused in words at the box
// and never sent; the route refuses one past the limit in words too.
test("a search longer than its limit is refused in words and not sent", async () => {
  const long = "雨".repeat(10_000);
  const routeRefusal = await api("GET", `/assets?${new URLSearchParams({ page: "1", q: "雨".repeat(201) })}`);
  assert.equal(routeRefusal.status, 400, JSON.stringify(routeRefusal.body));
  assert.equal(routeRefusal.body.msg, "搜索内容不能超过 200 个字");
  assert.equal((await routePage({ q: "雨".repeat(200) })).total, 0);

  const page = await newPage(shared.browser, shared.harness, { viewport: kWindow, colorScheme: "dark" });
  const searched = [];
  page.on("request", (r) => {
    const q = new URL(r.url()).searchParams.get("q");
    if (q !== null) searched.push(q.length);
  });
  await page.goto(`${shared.harness.url}/library?folder=${folderId}`);
  await pageOf(page).getByText(`共 ${kCount} 个`).waitFor();
  const box = page.getByLabel("搜索素材");
  await box.fill(long);
  await box.press("Enter");
  await page.getByRole("alert").getByText("搜索内容不能超过 200 个字").waitFor();
  // The folder's page and its counts stay as they were.
  await pageOf(page).getByText(`第 1 / 4 页 · 共 ${kCount} 个`).waitFor();
  const kinds = page.getByRole("group", { name: "按类型" });
  assert.equal(await count(kinds.getByRole("button", { name: /^全部/ })), kCount + 2);
  await page.screenshot({ path: join(shots, "library-search-too-long.png") });
  // Cut to the limit, it is searched for.
  await box.fill("雨".repeat(200));
  await pageOf(page).getByText("共 0 个").waitFor();
  assert.equal(await page.getByRole("alert").getByText("搜索内容不能超过 200 个字").count(), 0);
  assert.ok(searched.length > 0 && searched.every((n) => n <= 200), JSON.stringify(searched));
  await page.context().close();
});
