// Depth capture from the library: a 2 s video uploaded, "生成深度视频" run
// with a stand-in depth runtime given through the development override,
// the task followed to 100 and the depth video shown and in the library.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { newPage, sharedHarness } from "./harness.mjs";

// The runtime's interpreter in the worker's part only: progress markers
// and a grayscale 24 fps copy as the preview.
const kStandIn = `#!/bin/sh
[ "$1" = "-m" ] && [ "$2" = "depth_capture" ] || { echo "unexpected: $*" >&2; exit 2; }
input=$3
shift 3
out=""
while [ $# -gt 0 ]; do
  [ "$1" = "--output-dir" ] && { out=$2; shift; }
  shift
done
echo "[2/3] analysing"
echo "[3/3] writing"
exec ffmpeg -nostdin -y -loglevel error -i "$input" -vf "format=gray,fps=24" -an \\
  -c:v libx264 -pix_fmt yuv420p "$out/$(basename "$input" .mp4)_depth_preview.mp4"
`;

const files = mkdtempSync(join(tmpdir(), "zx-depth-"));
const runtime = join(files, "runtime");
mkdirSync(join(runtime, ".python", "bin"), { recursive: true });
mkdirSync(join(runtime, "worker", "depth_capture"), { recursive: true });
writeFileSync(join(runtime, ".python", "bin", "python3"), kStandIn);
chmodSync(join(runtime, ".python", "bin", "python3"), 0o755);
process.env.ZOLVEX_DEPTH_PYTHON = join(runtime, ".python", "bin", "python3");
process.env.ZOLVEX_DEPTH_TOOL_DIR = join(runtime, "worker");
process.env.ZOLVEX_DEPTH_RUNTIME = join(files, "models");

const shared = sharedHarness({ before, after });
after(() => rmSync(files, { recursive: true, force: true }));

test("a library video becomes a depth video that joins the library", async () => {
  const clip = join(files, "walk.mp4");
  execFileSync("ffmpeg", ["-y", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=96x64:rate=25:duration=2",
    "-c:v", "libx264", "-pix_fmt", "yuv420p", clip]);
  const page = await newPage(shared.browser, shared.harness);
  await page.goto(shared.harness.url + "/library");
  await page.getByRole("heading", { name: "素材库" }).waitFor();
  await page.locator('input[type="file"]').setInputFiles(clip);
  const card = page.locator(".zx-asset-card", { hasText: "walk.mp4" });
  await card.getByRole("button", { name: "生成深度视频" }).click();

  const progress = card.getByTestId("depth-progress");
  await progress.and(page.locator('[data-status="succeeded"]')).waitFor({ timeout: 120000 });
  assert.match(await progress.textContent(), /100%/);
  const video = card.getByTestId("depth-result").locator("video");
  await video.waitFor();

  // The saved depth video is a video of the library, shown with its card.
  const assets = (await shared.harness.api("GET", "/assets?page=1")).body.data.assets;
  const src = await video.getAttribute("src");
  const depth = assets.filter((a) => a.kind === "video" && !a.title.includes("walk"));
  assert.equal(depth.length, 1, JSON.stringify(assets.map((a) => [a.title, a.kind])));
  assert.ok(src);
  await page.locator(".zx-asset-card", { hasText: depth[0].title }).getByTestId("media-preview").waitFor();
  const tasks = (await shared.harness.api("GET", "/tasks?pageSize=10")).body.data;
  const list = Array.isArray(tasks) ? tasks : tasks.tasks ?? tasks.items ?? [];
  const done = list.find((t) => t.type === "depth_capture");
  assert.equal(done?.status, "succeeded");
  assert.equal(done?.progress, 100);
});

test("the components panel downloads, pauses and resumes through the shell, and is hidden without it", async () => {
  const plain = await newPage(shared.browser, shared.harness);
  await plain.goto(shared.harness.url + "/settings/system");
  await plain.getByRole("heading", { name: "诊断", exact: true }).waitFor();
  assert.equal(await plain.getByRole("heading", { name: "深度捕捉组件" }).count(), 0);

  const page = await newPage(shared.browser, shared.harness);
  await page.addInitScript(() => {
    const base = { variant: "cpu", dataDir: "/data", downloadBytes: 3 << 20, requiredBytes: 5 << 20, freeBytes: 9 << 30 };
    let state = { ...base, status: "not_installed", downloadedBytes: 0 };
    window.depthCalls = [];
    window.zolvexShell = {
      call(name, args) {
        window.depthCalls.push(name);
        if (name === "StartupState" || name === "RetryStartup") return Promise.resolve({ state: "ready" });
        if (name === "DepthComponentStatus") return Promise.resolve(state);
        if (name === "DownloadDepthComponents") {
          state = { ...base, status: "downloading", downloadedBytes: 1 << 20 };
          return Promise.resolve(state);
        }
        if (name === "PauseDepthComponentDownload") {
          state = { ...base, status: "paused", downloadedBytes: 1 << 20, error: "下载已暂停，已下载的文件会保留。点击继续下载即可续传。" };
          return Promise.resolve(state);
        }
        return Promise.resolve(null);
      },
    };
  });
  await page.goto(shared.harness.url + "/settings/system");
  const panel = page.getByRole("region", { name: "深度捕捉组件" });
  await panel.getByText("未安装", { exact: true }).waitFor();
  await panel.getByText("3.0 MB").waitFor();
  await panel.getByRole("button", { name: "下载组件" }).click();
  await panel.getByText("正在下载", { exact: true }).waitFor();
  await panel.getByRole("button", { name: "暂停下载" }).click();
  await panel.getByText("已暂停", { exact: true }).waitFor();
  await panel.getByText("下载已暂停，已下载的文件会保留。点击继续下载即可续传。").waitFor();
  await panel.getByRole("button", { name: "继续下载" }).click();
  await panel.getByText("正在下载", { exact: true }).waitFor();
  const calls = await page.evaluate(() => window.depthCalls.filter((n) => n.includes("Depth")));
  assert.deepEqual(calls.slice(0, 1), ["DepthComponentStatus"]);
  assert.equal(calls.filter((n) => n === "DownloadDepthComponents").length, 2);
  assert.equal(calls.filter((n) => n === "PauseDepthComponentDownload").length, 1);
});
