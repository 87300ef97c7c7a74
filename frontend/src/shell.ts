// The workspace's start state from whichever host shows the page: the
// window's bound shell object, or the health route when the page is served
// by the harness bridge (native saves, storage and updates then stay hidden).
import { fileUrl, type Schemas } from "./apiClient";

export interface StartupState {
  state: string; // "idle" | "starting" | "ready" | "failed"
  phase?: string;
  detail?: string;
  reason?: string;
  error?: string;
  baseURL?: string;
  // A headless start of Zolvex holding the data folder (it is ours to close).
  harnessPid?: number;
}

interface ZolvexShell {
  call(name: string, args?: unknown[]): Promise<unknown>;
}

declare global {
  interface Window {
    zolvexShell?: ZolvexShell;
  }
}

export function hasNativeShell(): boolean {
  return typeof window.zolvexShell?.call === "function";
}

async function readyFromHealth(): Promise<StartupState> {
  try {
    const response = await fetch(fileUrl("/health/ready"), { cache: "no-store" });
    const body = (await response.json().catch(() => null)) as Partial<Schemas["Failure"]> | null;
    if (response.ok && body?.code === 0) return { state: "ready" };
    return { state: "starting", detail: body?.msg || "正在启动本地工作区" };
  } catch {
    return { state: "failed", detail: "无法连接本机服务，请确认 Zolvex 正在运行" };
  }
}

export async function startupState(): Promise<StartupState> {
  if (hasNativeShell()) return (await window.zolvexShell!.call("StartupState")) as StartupState;
  return readyFromHealth();
}

export async function retryStartup(): Promise<StartupState> {
  if (hasNativeShell()) return (await window.zolvexShell!.call("RetryStartup")) as StartupState;
  return readyFromHealth();
}

// Ends the headless start that holds the data folder, then starts again.
export async function closeHarnessAndRetry(): Promise<StartupState> {
  if (hasNativeShell()) return (await window.zolvexShell!.call("CloseHarnessAndRetry")) as StartupState;
  return readyFromHealth();
}

// Where the backend serves media tickets: only the window knows the
// loopback address; through the bridge the file route stands in.
let mediaOrigin: string | null = null;
export function setMediaOrigin(baseURL: string | undefined) {
  if (!baseURL) return;
  try {
    mediaOrigin = new URL(baseURL).origin;
  } catch {
    mediaOrigin = null;
  }
}
export function getMediaOrigin(): string | null {
  return mediaOrigin;
}

// Saves outside the workspace through the window's shell; the page shows
// the shell's refusal text as it comes.
export async function saveOwnedMedia(fileName: string, resourceId: string): Promise<boolean> {
  return (await window.zolvexShell!.call("SaveOwnedMedia", [fileName, resourceId])) as boolean;
}

export interface BatchItem {
  fileName: string;
  resourceId: string;
}
export interface BatchResult {
  saved: number;
  failed: number;
  cancelled: boolean;
  directory?: string;
  failures?: { fileName: string; reason: string }[];
}

// Many stored media into one folder the shell asks for; nothing there is
// replaced (a taken name gets a number).
export async function saveOwnedMediaBatch(items: BatchItem[]): Promise<BatchResult> {
  return (await window.zolvexShell!.call("SaveOwnedMediaBatch", [items, ""])) as BatchResult;
}

// The result in the page's words; "" when the user cancelled the dialog.
export function batchResultText(r: BatchResult): string {
  if (r.cancelled) return "";
  let text = `已保存 ${r.saved} 个文件`;
  if (r.directory) text += `到 ${r.directory}`;
  if (r.failed > 0) {
    const reasons = (r.failures ?? []).map((f) => `${f.fileName}：${f.reason}`).join("；");
    text += `，${r.failed} 个失败` + (reasons ? `（${reasons}）` : "");
  }
  return text;
}

export async function copyOwnedMediaToClipboard(fileName: string, resourceId: string): Promise<void> {
  await window.zolvexShell!.call("CopyOwnedMediaToClipboard", [fileName, resourceId]);
}

export function shellErrorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  return String(e);
}

// The route of a skill link the program was asked to open ("" when none);
// taken once.
export async function consumeSkillLink(): Promise<string> {
  return ((await window.zolvexShell!.call("ConsumeSkillLink")) as string) || "";
}

// An event back to the shell ("desktop:reload-ack").
export async function emitShellEvent(name: string): Promise<void> {
  await window.zolvexShell!.call("EmitEvent", [name]);
}

// The workspace's diagnostic bundle saved into Downloads (or where the
// user picks when there is none); the saved path, "" when cancelled.
export async function exportDiagnosticsToDownloads(request: unknown): Promise<string> {
  return ((await window.zolvexShell!.call("ExportRuntimeDiagnosticsToDownloads", [JSON.stringify(request)])) as string) || "";
}

// Shows the last saved bundle in the file manager.
export async function revealDiagnosticBundle(): Promise<void> {
  await window.zolvexShell!.call("RevealDiagnosticBundle");
}

// The workspace's storage through the window's shell.
export interface StorageUsage {
  dataDir: string;
  usedBytes: number;
  freeBytes: number;
  previousDir?: string;
  previousBytes?: number;
}
export interface MigrationProgress {
  phase: string;
  detail: string;
  loadedBytes: number;
  totalBytes: number;
  completedFiles: number;
  totalFiles: number;
}
export async function storageSettings(): Promise<StorageUsage> {
  return (await window.zolvexShell!.call("StorageSettings")) as StorageUsage;
}
export async function chooseStorageDirectory(): Promise<string> {
  return ((await window.zolvexShell!.call("ChooseStorageDirectory")) as string) || "";
}
export async function migrateStorage(target: string): Promise<StorageUsage> {
  return (await window.zolvexShell!.call("MigrateStorage", [target])) as StorageUsage;
}
export async function storageMigrationStatus(): Promise<MigrationProgress> {
  return (await window.zolvexShell!.call("StorageMigrationStatus")) as MigrationProgress;
}
export async function cleanupPreviousStorage(): Promise<StorageUsage> {
  return (await window.zolvexShell!.call("CleanupPreviousStorage")) as StorageUsage;
}

// A storage failure carries its cause after the first blank line.
export function splitFailure(text: string): { message: string; details: string } {
  const at = text.indexOf("\n\n");
  if (at < 0) return { message: text, details: "" };
  return { message: text.slice(0, at), details: text.slice(at + 2) };
}

// Reference media storage: the public settings (the secret never comes
// back, only whether one is stored).
export interface ReferenceStorage {
  enabled: boolean;
  endpoint: string;
  bucket: string;
  region: string;
  accessKeyId: string;
  hasSecret?: boolean;
  publicBaseURL: string;
  secretAccessKey?: string;
}
export async function referenceStorageSettings(): Promise<ReferenceStorage> {
  return (await window.zolvexShell!.call("ReferenceStorageSettings")) as ReferenceStorage;
}
export async function saveReferenceStorage(config: ReferenceStorage): Promise<ReferenceStorage> {
  return (await window.zolvexShell!.call("SaveReferenceStorage", [config])) as ReferenceStorage;
}
export async function testReferenceStorage(): Promise<void> {
  await window.zolvexShell!.call("TestReferenceStorage");
}

// Program updates through the window's shell: the engine's state as the
// page shows it, and its three operations.
export interface UpdateState {
  phase?: string;
  completedFiles?: number;
  totalFiles?: number;
  installPrepared?: boolean;
  status: string; // "idle" | "checking" | "available" | "downloading" | "ready" | "installing" | "error" | "disabled"
  currentVersion: string;
  latestVersion: string;
  releaseNotes: string;
  downloadedBytes: number;
  totalBytes: number;
  bytesPerSecond: number;
  reconnecting: boolean;
  error: string;
}
export async function updateStatus(): Promise<UpdateState> {
  return (await window.zolvexShell!.call("UpdateStatus")) as UpdateState;
}
export async function checkForUpdate(): Promise<UpdateState> {
  return (await window.zolvexShell!.call("CheckForUpdate")) as UpdateState;
}
export async function downloadUpdate(): Promise<UpdateState> {
  return (await window.zolvexShell!.call("DownloadUpdate")) as UpdateState;
}
export async function installUpdate(): Promise<void> {
  await window.zolvexShell!.call("InstallUpdate");
}
// The feed the updater reads: the user's address or the build's, and the
// build's verification key (a public key).
export interface UpdateFeedSetting {
  // The feed in use: the environment's when it fixes one, else the user's,
  // else the build's.
  feedUrl: string;
  savedFeedUrl: string;
  defaultFeedUrl: string;
  custom: boolean;
  fromEnvironment: boolean;
  keyPresent: boolean;
  // The key comes from ZOLVEX_UPDATE_PUBLIC_KEY, not from the build.
  keyFromEnvironment: boolean;
  publicKey: string;
}
export async function updateFeedSetting(): Promise<UpdateFeedSetting> {
  return (await window.zolvexShell!.call("UpdateFeedSetting")) as UpdateFeedSetting;
}
// A blank address goes back to the build's feed.
export async function saveUpdateFeed(url: string): Promise<UpdateFeedSetting> {
  return (await window.zolvexShell!.call("SaveUpdateFeed", [url])) as UpdateFeedSetting;
}
// Tells the shell that this version came up, so what earlier installs left
// can go.
export async function confirmUpdateStartup(): Promise<void> {
  await window.zolvexShell!.call("ConfirmUpdateStartup");
}

// The depth runtime's downloadable components through the window's shell.
export interface DepthComponentState {
  status: string; // not_installed unsupported downloading installing paused error ready
  variant: string;
  dataDir: string;
  downloadBytes: number;
  requiredBytes: number;
  freeBytes: number;
  downloadedBytes: number;
  error?: string;
}
export async function depthComponentStatus(refresh: boolean): Promise<DepthComponentState> {
  return (await window.zolvexShell!.call("DepthComponentStatus", [refresh])) as DepthComponentState;
}
export async function downloadDepthComponents(): Promise<DepthComponentState> {
  return (await window.zolvexShell!.call("DownloadDepthComponents")) as DepthComponentState;
}
export async function pauseDepthComponentDownload(): Promise<DepthComponentState> {
  return (await window.zolvexShell!.call("PauseDepthComponentDownload")) as DepthComponentState;
}
