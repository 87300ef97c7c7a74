// The page inside the window, with a stand-in for the window's shell object
// installed by the test: the reload handshake, skill links, the notice of
// the bundle kept after an unclean end, and diagnostic bundles saved into
// Downloads.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { newPage, sharedHarness } from "./harness.mjs";

const shared = sharedHarness({ before, after });

// Installs the stand-in before any script of the page runs, on every load.
// Calls are kept in sessionStorage so that they survive a reload; `answers`
// maps a method to the value it resolves with, or {reject: text}.
async function shellPage(answers = {}) {
  const page = await newPage(shared.browser, shared.harness);
  await page.addInitScript((answers) => {
    const calls = () => JSON.parse(sessionStorage.getItem("shellCalls") || "[]");
    const loads = Number(sessionStorage.getItem("loads") || "0") + 1;
    sessionStorage.setItem("loads", String(loads));
    window.zolvexShell = {
      call(name, args) {
        sessionStorage.setItem("shellCalls", JSON.stringify([...calls(), [name, args ?? []]]));
        if (name === "StartupState" || name === "RetryStartup") return Promise.resolve({ state: "ready" });
        const queue = answers[name];
        if (Array.isArray(queue)) {
          const taken = Number(sessionStorage.getItem("taken:" + name) || "0");
          sessionStorage.setItem("taken:" + name, String(taken + 1));
          return Promise.resolve(taken < queue.length ? queue[taken] : "");
        }
        if (queue && typeof queue === "object" && "reject" in queue) return Promise.reject(new Error(queue.reject));
        return Promise.resolve(queue ?? null);
      },
    };
  }, answers);
  return page;
}

const callsOf = (page, name) =>
  page.evaluate((name) => JSON.parse(sessionStorage.getItem("shellCalls") || "[]").filter(([n]) => n === name), name);

test("a reload the shell asks for is acknowledged and the page reloads itself", async () => {
  const page = await shellPage();
  await page.goto(shared.harness.url + "/library");
  await page.getByRole("heading", { name: "素材库" }).waitFor();
  assert.equal(await page.evaluate(() => sessionStorage.getItem("loads")), "1");
  await page.evaluate(() => window.dispatchEvent(new CustomEvent("desktop:request-reload", { detail: { safeMode: false } })));
  await page.waitForFunction(() => sessionStorage.getItem("loads") === "2");
  await page.getByRole("heading", { name: "素材库" }).waitFor();
  const acks = await callsOf(page, "EmitEvent");
  assert.deepEqual(acks, [["EmitEvent", ["desktop:reload-ack"]]]);
});

test("a skill link waiting at start is taken once and opened, and a later one too", async () => {
  const page = await shellPage({ ConsumeSkillLink: ["/skills?releaseId=r1&skillId=s1", "/skills?releaseId=r2&skillId=s2"] });
  await page.goto(shared.harness.url + "/");
  await page.waitForFunction(() => location.search === "?releaseId=r1&skillId=s1");
  assert.equal(new URL(page.url()).pathname, "/skills");
  assert.equal((await callsOf(page, "ConsumeSkillLink")).length, 1);
  // A link arriving while the page is open: the event says so, the page
  // takes it.
  await page.evaluate(() => window.dispatchEvent(new CustomEvent("desktop:skill-link", { detail: "/skills?releaseId=r2&skillId=s2" })));
  await page.waitForFunction(() => location.search === "?releaseId=r2&skillId=s2");
  assert.equal((await callsOf(page, "ConsumeSkillLink")).length, 2);
});

test("the bundle kept after an unclean end is announced and can be shown in its folder", async () => {
  const page = await shellPage({ RevealDiagnosticBundle: { reject: "未找到已导出的诊断包文件" } });
  await page.goto(shared.harness.url + "/");
  await page.getByRole("heading", { name: "画布", exact: true }).waitFor();
  const path = "/w/diagnostics/zolvex-last-crash-diagnostics-1.zip";
  await page.evaluate((path) => window.dispatchEvent(new CustomEvent("diagnostics:last-crash-ready", { detail: path })), path);
  const notice = page.getByRole("status", { name: "异常退出诊断包" });
  await notice.getByText(path, { exact: false }).waitFor();
  await notice.getByRole("button", { name: "在文件夹中显示" }).click();
  await notice.getByText("未找到已导出的诊断包文件").waitFor();
  assert.equal((await callsOf(page, "RevealDiagnosticBundle")).length, 1);
});

test("in the window the diagnostic bundle goes to Downloads through the shell and is shown there", async () => {
  const saved = "/home/me/Downloads/zolvex-diagnostics-3.zip";
  const page = await shellPage({ ExportRuntimeDiagnosticsToDownloads: saved });
  await page.goto(shared.harness.url + "/settings/system");
  await page.getByLabel("问题描述（可选）").fill("导出失败了");
  await page.getByRole("button", { name: "导出诊断包" }).click();
  await page.getByText(`诊断包已保存到 ${saved}`).waitFor();
  const [[, [text]]] = await callsOf(page, "ExportRuntimeDiagnosticsToDownloads");
  const request = JSON.parse(text);
  assert.equal(request.description, "导出失败了");
  assert.equal(typeof request.runtime.browser, "string");
  await page.getByRole("button", { name: "在文件夹中显示" }).click();
  await page.waitForFunction(() => JSON.parse(sessionStorage.getItem("shellCalls")).some(([n]) => n === "RevealDiagnosticBundle"));
});

test("through the bridge the bundle is a download and there is nothing to show in a folder", async () => {
  const page = await newPage(shared.browser, shared.harness);
  await page.goto(shared.harness.url + "/settings/system");
  await page.getByRole("button", { name: "导出诊断包" }).click();
  await page.getByTestId("bundle").waitFor();
  assert.equal(await page.getByRole("button", { name: "在文件夹中显示" }).count(), 0);
});

// A stand-in whose move stays pending while the page polls its stages, then
// fails with a message and details.
async function movingShellPage(stages, failure) {
  const page = await newPage(shared.browser, shared.harness);
  await page.addInitScript(({ stages, failure }) => {
    // The test moves the stage on and ends the move.
    window.__stage = 0;
    window.zolvexShell = {
      call(name) {
        if (name === "StartupState" || name === "RetryStartup") return Promise.resolve({ state: "ready" });
        if (name === "StorageSettings")
          return Promise.resolve({ dataDir: "/home/me/.local/share/Zolvex", usedBytes: 2048, freeBytes: 1 << 30 });
        if (name === "ReferenceStorageSettings")
          return Promise.resolve({ enabled: false, endpoint: "", bucket: "", region: "auto", accessKeyId: "", hasSecret: true, publicBaseURL: "" });
        if (name === "ChooseStorageDirectory") return Promise.resolve("/mnt/big/Zolvex");
        if (name === "StorageMigrationStatus") {
          window.__polled = (window.__polled || 0) + 1;
          return Promise.resolve(stages[window.__stage]);
        }
        if (name === "MigrateStorage") return new Promise((_, reject) => (window.__release = () => reject(new Error(failure))));
        return Promise.resolve(null);
      },
    };
  }, { stages, failure });
  return page;
}

test("the storage panel shows the polled stages of a move and splits its failure", async () => {
  const stages = [
    { phase: "transferring", detail: "正在复制文件", loadedBytes: 10, totalBytes: 20, completedFiles: 1, totalFiles: 3 },
    { phase: "processing", detail: "正在核对原目录与新目录的完整性", loadedBytes: 20, totalBytes: 20, completedFiles: 3, totalFiles: 3 },
  ];
  const failure = "迁移未完成，已恢复原工作区，存储目录未更改。请查看错误详情\n\n原目录有新增或修改的数据，已停止清理，请保留并检查原目录";
  const page = await movingShellPage(stages, failure);
  await page.goto(shared.harness.url + "/settings/system");
  const panel = page.getByRole("region", { name: "数据位置" });
  await panel.getByText("/home/me/.local/share/Zolvex").waitFor();
  // The stored secret shows only as a placeholder.
  const secret = page.getByRole("region", { name: "参考素材存储" }).getByLabel("Secret Access Key");
  assert.equal(await secret.inputValue(), "");
  assert.equal(await secret.getAttribute("placeholder"), "已保存，留空则不修改");

  await panel.getByRole("button", { name: "更改位置" }).click();
  await panel.getByText("正在复制文件（1/3）").waitFor();
  await page.evaluate(() => (window.__stage = 1));
  await panel.getByText("正在核对原目录与新目录的完整性（3/3）").waitFor();
  await page.evaluate(() => window.__release());
  const shown = panel.getByTestId("migration-failure");
  await shown.getByText("迁移未完成，已恢复原工作区，存储目录未更改。请查看错误详情", { exact: true }).waitFor();
  await shown.getByText("错误详情", { exact: true }).click();
  await shown.getByText("原目录有新增或修改的数据，已停止清理，请保留并检查原目录").waitFor();
  assert.equal(await panel.getByTestId("migration-stage").count(), 0);
});
