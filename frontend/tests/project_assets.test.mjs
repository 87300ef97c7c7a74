// A project's assets on its page: folders made, renamed, moved and
// deleted, with the server's refusals shown and nothing changed by them;
// candidates found in a chapter confirmed into project assets; an asset
// moved into a folder and given a second version.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { newPage, sharedHarness, until } from "./harness.mjs";

const shared = sharedHarness({ before, after });
const api = (method, path, body) => shared.harness.api(method, path, body);
const detailOf = async (id) => (await api("GET", `/projects/${id}`)).body.data;

async function newProject(name) {
  const id = (await api("POST", "/projects", { name })).body.data.project.id;
  const page = await newPage(shared.browser, shared.harness);
  await page.goto(shared.harness.url + `/projects/${id}`);
  await page.getByTestId("project-name").getByText(name).waitFor();
  return { id, page };
}

const folder = (page, name) =>
  page.locator(".zx-folder", { has: page.getByTestId("folder-name").getByText(name, { exact: true }) });

async function addFolder(page, name, parent = "顶层") {
  await page.getByLabel("新文件夹名称").fill(name);
  await page.getByLabel("新文件夹位置").selectOption({ label: parent });
  await page.getByRole("button", { name: "新建文件夹" }).click();
  await folder(page, name).waitFor();
}

test("asset folders are made, renamed, moved and deleted, and a refused change leaves the tree as it was", async () => {
  const { id, page } = await newProject("Folders");
  await addFolder(page, "场景");
  await addFolder(page, "室内", "场景");
  await addFolder(page, "道具");

  const inside = page.locator(`.zx-folder[data-folder-id="${await folder(page, "室内").getAttribute("data-folder-id")}"]`);
  await inside.getByRole("button", { name: "重命名" }).click();
  await inside.getByLabel("室内 的新名称").fill("内景");
  await inside.getByRole("button", { name: "保存" }).click();
  await folder(page, "内景").waitFor();

  const tree = async () =>
    (await detailOf(id)).assetFolders.map((f) => [f.name, f.parentId ?? ""]).sort((a, b) => a[0].localeCompare(b[0]));
  const before = await tree();
  // Each refusal in the server's words at the folder (or the form) it
  // concerns; the stored tree stays as it was.
  const refusals = [
    {
      act: async () => {
        await page.getByLabel("新文件夹名称").fill("道具");
        await page.getByLabel("新文件夹位置").selectOption({ label: "顶层" });
        await page.getByRole("button", { name: "新建文件夹" }).click();
      },
      at: page.getByRole("region", { name: "素材文件夹" }).locator(".zx-toolbar"),
      text: "同级目录下已存在同名文件夹",
    },
    {
      act: () => folder(page, "场景").getByLabel("移动 场景").selectOption({ label: "　内景" }),
      at: folder(page, "场景"),
      text: "文件夹不能移动到自身或其子目录",
    },
    {
      act: async () => {
        await folder(page, "场景").getByRole("button", { name: "删除" }).click();
        await folder(page, "场景").getByRole("button", { name: "确认删除" }).click();
      },
      at: folder(page, "场景"),
      text: "文件夹非空，请先移动其中的素材和子文件夹",
    },
  ];
  for (const r of refusals) {
    await r.act();
    await r.at.getByRole("alert").getByText(r.text).waitFor();
    assert.deepEqual(await tree(), before, r.text);
  }
  await page.screenshot({ path: "/tmp/h6-folders.png", fullPage: true });

  // Moved to the top, the folder's parent is gone; then an empty one is deleted.
  await folder(page, "内景").getByLabel("移动 内景").selectOption({ label: "顶层" });
  await until(async () => JSON.stringify(await tree()), JSON.stringify([["场景", ""], ["内景", ""], ["道具", ""]].sort((a, b) => a[0].localeCompare(b[0]))));
  await folder(page, "场景").getByRole("button", { name: "删除" }).click();
  await folder(page, "场景").getByRole("button", { name: "确认删除" }).click();
  await folder(page, "场景").waitFor({ state: "detached" });
  assert.deepEqual((await tree()).map(([n]) => n).sort(), ["内景", "道具"].sort());
});

test("a chapter's candidates are confirmed into project assets, moved into a folder and given a new version", async () => {
  const { id, page } = await newProject("Candidates");
  const unit = (await api("POST", `/projects/${id}/units`, { kind: "chapter", title: "雨夜", sourceText: "林夏撑着雨伞走进旧公寓。" }))
    .body.data.unit;
  const made = await api("POST", `/projects/${id}/asset-candidates`, {
    source: "extraction",
    candidates: [
      { unitId: unit.id, name: "雨伞", category: "prop" },
      { unitId: unit.id, name: "旧公寓", category: "environment" },
    ],
  });
  assert.equal(made.status, 200, JSON.stringify(made.body));
  await page.goto(shared.harness.url + `/projects/${id}/chapters/${unit.id}`);
  const candidates = page.getByRole("region", { name: "待确认资产" });
  await candidates.getByText("旧公寓").waitFor();
  await candidates.locator(".zx-candidate", { hasText: "雨伞" }).getByRole("button", { name: "确认" }).click();
  await candidates.locator(".zx-candidate", { hasText: "雨伞" }).waitFor({ state: "detached" });
  assert.equal(await candidates.locator(".zx-candidate").count(), 1);

  const d = await detailOf(id);
  const asset = d.assets.find((a) => a.title === "雨伞");
  assert.equal(asset.category, "prop");
  assert.equal(asset.versionCount, 1);
  assert.equal(asset.folderId ?? "", "");
  assert.deepEqual(
    d.assetCandidates.map((c) => [c.name, c.status]).sort(),
    [["旧公寓", "pending_confirmation"], ["雨伞", "confirmed"]],
  );

  await page.goto(shared.harness.url + `/projects/${id}`);
  await addFolder(page, "道具");
  const item = page.locator(`.zx-project-asset[data-asset-id="${asset.id}"]`);
  await item.getByTestId("asset-version").getByText("版本 1").waitFor();
  await item.getByLabel("雨伞 所在文件夹").selectOption({ label: "道具" });
  const folderId = (await detailOf(id)).assetFolders.find((f) => f.name === "道具").id;
  await page.locator(`.zx-project-asset[data-asset-id="${asset.id}"][data-folder-id="${folderId}"]`).waitFor();
  await item.getByRole("button", { name: "新版本" }).click();
  await item.getByLabel("雨伞 新版本说明").fill("换成红色");
  await item.getByRole("button", { name: "保存版本" }).click();
  await item.getByTestId("asset-version").getByText("版本 2").waitFor();
  // Seen by folder, it is the only asset in it.
  await page.getByLabel("按文件夹查看").selectOption({ label: "道具" });
  assert.deepEqual(await page.locator(".zx-project-asset").getByTestId("asset-title").allTextContents(), ["雨伞"]);
  await page.screenshot({ path: "/tmp/h6-assets.png", fullPage: true });
  const after = (await detailOf(id)).assets.find((a) => a.id === asset.id);
  assert.equal(after.folderId, folderId);
  assert.equal(after.versionCount, 2);
});
