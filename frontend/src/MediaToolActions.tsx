import { useRef, useState, type PointerEvent } from "react";
import { api, newId, type Answer, type Schemas, type TaskView } from "./api";
import { moneyText } from "./money";
import { keys } from "./keys";
import { Link } from "./router";
import { useServerData, useWrite } from "./serverData";
import { showTask, useFollowedTask } from "./taskFollow";

// The managed media tools of a library asset: "AI 超分" of an image or a
// video and "智能擦除" of a video. Each opens a form with the choices the
// service offers now, asks for the price and shows the reservation before
// "确认"; the confirmation sends one operation id, kept until it is
// answered, so a second click makes no second task. The task is followed
// until it ends; its stored result joins the library.

type ConnectionState = Answer<"/zolvex/connection", "get">;
type EraseCapabilities = Answer<"/video-subtitle-erase/capabilities", "get">;
type UpscaleRequest = Schemas["UpscaleRequest"];
type EraseRequest = Schemas["EraseRequest"];
type Estimate = Answer<"/media-upscale/estimate", "post"> | Answer<"/video-subtitle-erase/estimate", "post">;

interface Region {
  x: number;
  y: number;
  width: number;
  height: number;
}

const kNotConnected = "请先连接官方算力账号";
const kEraseClosed = "当前官方算力暂未开放视频智能擦除服务";

const kLabels: Record<string, string> = {
  subtitle: "去字幕",
  watermark: "去水印",
  privacy: "隐私打码",
  auto: "自动识别",
  custom: "框选区域",
  standard: "标准无痕",
  area: "花字增强",
  mega: "大模型精擦",
  advanced: "高级版",
  basic: "基础版",
  blur: "高斯模糊",
  mosaic: "马赛克",
  face: "人脸",
  plate: "车牌",
  zh_en: "中英混合",
  multi: "多语种自动识别",
  precision: "精准",
  generative: "生成式",
};

const label = (value: string) => kLabels[value] ?? value;

function isConnected(c: ConnectionState | null): boolean {
  return c !== null && (c.state === "connected" || c.state === "catalog_failed");
}

function reservationText(e: Estimate): string {
  const amount = typeof e.reservation === "number" ? e.reservation.toFixed(2) : "—";
  return `预计冻结 ${moneyText(amount, e.currency)}`;
}

function Choice({
  name,
  value,
  options,
  onChange,
}: {
  name: string;
  value: string;
  options: string[];
  onChange: (v: string) => void;
}) {
  return (
    <label className="zx-field">
      {name}
      <select aria-label={name} value={value} onChange={(e) => onChange(e.target.value)}>
        {options.map((o) => (
          <option key={o} value={o}>
            {label(o)}
          </option>
        ))}
      </select>
    </label>
  );
}

// The poster of the video, on which a region is drawn by dragging; the
// region is kept as fractions of the frame. The drag is followed on the
// window, so it ends wherever the pointer is released.
function RegionPicker({ src, region, onChange }: { src: string; region: Region | null; onChange: (r: Region) => void }) {
  const area = useRef<HTMLDivElement | null>(null);
  const begin = (down: PointerEvent<HTMLDivElement>) => {
    const el = area.current;
    if (!el) return;
    down.preventDefault();
    const box = el.getBoundingClientRect();
    const clamp = (v: number) => Math.min(1, Math.max(0, v));
    const at = (x: number, y: number) => ({ x: clamp((x - box.left) / box.width), y: clamp((y - box.top) / box.height) });
    const start = at(down.clientX, down.clientY);
    const round = (v: number) => Math.round(v * 10000) / 10000;
    const update = (e: globalThis.PointerEvent) => {
      const p = at(e.clientX, e.clientY);
      onChange({
        x: round(Math.min(start.x, p.x)),
        y: round(Math.min(start.y, p.y)),
        width: round(Math.abs(p.x - start.x)),
        height: round(Math.abs(p.y - start.y)),
      });
    };
    const end = (e: globalThis.PointerEvent) => {
      update(e);
      window.removeEventListener("pointermove", update);
      window.removeEventListener("pointerup", end);
    };
    window.addEventListener("pointermove", update);
    window.addEventListener("pointerup", end);
  };
  return (
    <div
      ref={area}
      className="zx-region-picker"
      data-testid="erase-region"
      style={{ position: "relative", width: 240, height: 135, background: "#000", touchAction: "none", cursor: "crosshair" }}
      onPointerDown={begin}
    >
      <video src={src} muted preload="metadata" style={{ width: "100%", height: "100%", pointerEvents: "none" }} />
      {region && (
        <div
          data-testid="erase-region-box"
          style={{
            position: "absolute",
            left: `${region.x * 100}%`,
            top: `${region.y * 100}%`,
            width: `${region.width * 100}%`,
            height: `${region.height * 100}%`,
            border: "2px solid #f59e0b",
            pointerEvents: "none",
          }}
        />
      )}
    </div>
  );
}

// What both tools share: the account check, the estimate, the confirmed
// creation with its kept operation id and the followed task, whose result
// joins the library.
function useToolFlow() {
  const account = useServerData(keys.connection, (signal) => api.get("/zolvex/connection", { signal }));
  // An account that cannot be read counts as not connected.
  const connection = account.data ?? (account.error ? {} : null);
  const [estimate, setEstimate] = useState<Estimate | null>(null);
  const [taskId, setTaskId] = useState("");
  const priced = useWrite();
  const started = useWrite();
  const operation = useRef("");
  const followed = useFollowedTask(taskId, [keys.library]);
  const price = (ask: () => Promise<Estimate>) => {
    setEstimate(null);
    void priced.run(async () => setEstimate(await ask()));
  };
  // `create` sends the tool's task with the kept operation id.
  const confirm = (create: (clientOperationId: string) => Promise<TaskView>) => {
    if (!operation.current) operation.current = "tool-" + newId();
    void started.run(async () => {
      const t = await create(operation.current);
      operation.current = "";
      setEstimate(null);
      showTask(t);
      setTaskId(t.id);
    });
  };
  return {
    connection,
    estimate,
    setEstimate,
    busy: priced.pending || started.pending,
    price,
    confirm,
    task: followed.task,
    running: followed.running,
    error: started.error || priced.error || followed.error,
  };
}

function TaskState({ task, testId }: { task: TaskView | null; testId: string }) {
  if (!task) return null;
  return (
    <span className="zx-muted" role="status" data-testid={testId} data-status={task.status}>
      {task.status === "failed" ? `${task.stage}：${task.error ?? ""}` : `${task.stage} ${task.progress}%`}
    </span>
  );
}

function NeedsAccount() {
  return (
    <span className="zx-muted" role="note">
      <Link to="/settings/account">{kNotConnected}</Link>
    </span>
  );
}

export function UpscaleAction({ resourceId, kind }: { resourceId: string; kind: string }) {
  const flow = useToolFlow();
  const [open, setOpen] = useState(false);
  const caps = useServerData(
    keys.upscaleCapabilities,
    (signal) => api.get("/media-upscale/capabilities", { signal }),
    { enabled: open },
  );
  const modes = (caps.data?.modes ?? []).filter((m) => m.mediaType === kind);
  const [picked, setMode] = useState("");
  const mode = picked || modes[0]?.mode || "";
  const [scale, setScale] = useState(2);
  const [format, setFormat] = useState("png");
  const chosen = modes.find((m) => m.mode === mode);
  const body = (): UpscaleRequest => ({
    resourceId,
    channelId: "zolvex",
    mode,
    model: chosen?.models[0] ?? "",
    scale: chosen?.fixedScale || scale,
    ...(kind === "image" ? { outputFormat: format } : {}),
  });
  const running = flow.running;
  const error = flow.error || caps.error;
  return (
    <div className="zx-asset-actions" data-testid="upscale-action">
      <button className="zx-button small" disabled={running} onClick={() => setOpen((o) => !o)}>
        AI 超分
      </button>
      {open && !isConnected(flow.connection) && flow.connection !== null && <NeedsAccount />}
      {open && isConnected(flow.connection) && (
        <div className="zx-tool-form" role="group" aria-label="AI 超分">
          {modes.length > 0 && <Choice name="超分模式" value={mode} options={modes.map((m) => m.mode)} onChange={setMode} />}
          {!chosen?.fixedScale && (
            <Choice
              name="放大倍数"
              value={String(scale)}
              options={["1", "2", "3", "4"]}
              onChange={(v) => setScale(Number(v))}
            />
          )}
          {kind === "image" && <Choice name="输出格式" value={format} options={["png", "jpeg"]} onChange={setFormat} />}
          <button className="zx-button small" disabled={flow.busy || !mode} onClick={() => flow.price(() => api.post("/media-upscale/estimate", { body: body() }))}>
            获取预估费用
          </button>
          {flow.estimate && (
            <>
              <span data-testid="upscale-estimate">{reservationText(flow.estimate)}</span>
              <button className="zx-button small" disabled={flow.busy} onClick={() => flow.confirm((clientOperationId) => api.post("/media-upscale/tasks", { body: { ...body(), clientOperationId } }))}>
                确认
              </button>
            </>
          )}
        </div>
      )}
      <TaskState task={flow.task} testId="upscale-progress" />
      {error && (
        <span className="zx-error" role="alert">
          {error}
        </span>
      )}
    </div>
  );
}

// The erase form's choices; one not made yet is the service's first offer.
interface EraseChoice {
  eraseType: string;
  method: string;
  subtitleModel: string;
  watermarkModel: string;
  privacyModel: string;
  region: Region | null;
  ocr: boolean;
  translate: boolean;
  dstLang: string;
}

function offeredErase(c: EraseCapabilities | null): EraseChoice {
  return {
    eraseType: c?.eraseTypes?.[0] ?? "",
    method: c?.eraseMethods?.[0] ?? "auto",
    subtitleModel: c?.subtitleModels?.[0] ?? "",
    watermarkModel: c?.watermarkModels?.[0] ?? "",
    privacyModel: c?.privacyModels?.[0] ?? "",
    region: null,
    ocr: false,
    translate: false,
    dstLang: c?.translateDstLangs?.[0] ?? "",
  };
}

export function EraseAction({ resourceId, posterSrc }: { resourceId: string; posterSrc: string }) {
  const flow = useToolFlow();
  const { setEstimate } = flow;
  const [open, setOpen] = useState(false);
  const capsRead = useServerData(
    keys.eraseCapabilities,
    (signal) => api.get("/video-subtitle-erase/capabilities", { signal }),
    { enabled: open },
  );
  const caps = capsRead.data;
  const [made, setMade] = useState<Partial<EraseChoice>>({});
  const { eraseType, method, subtitleModel, watermarkModel, privacyModel, region, ocr, translate, dstLang } = {
    ...offeredErase(caps),
    ...made,
  };
  // A changed choice needs a new price.
  const choose =
    <K extends keyof EraseChoice>(key: K) =>
    (value: EraseChoice[K]) => {
      setMade((m) => ({ ...m, [key]: value }));
      setEstimate(null);
    };
  const [setEraseType, setMethod, setSubtitleModel, setWatermarkModel, setPrivacyModel] = (
    ["eraseType", "method", "subtitleModel", "watermarkModel", "privacyModel"] as const
  ).map((k) => choose(k));
  const setDstLang = choose("dstLang");
  const setRegion = choose("region");
  const setOcr = choose("ocr");
  const setTranslate = choose("translate");
  const available = caps?.available === true;
  const methods = eraseType === "privacy" ? [] : (caps?.eraseMethods ?? []);
  const textOutput = eraseType === "subtitle" && method === "auto" && subtitleModel !== "mega";
  const body = (): EraseRequest => {
    const b: EraseRequest = { resourceId, channelId: "zolvex", eraseType };
    if (eraseType === "privacy") {
      b.privacyModel = privacyModel;
      return b;
    }
    b.eraseMethod = method;
    if (eraseType === "watermark") b.watermarkModel = watermarkModel;
    else b.subtitleModel = subtitleModel;
    if (method === "custom" && region) b.region = { ...region };
    if (textOutput && (ocr || translate)) {
      b.ocrExtract = true;
      if (translate) {
        b.translate = true;
        b.translateDstLang = dstLang;
      }
    }
    return b;
  };
  const running = flow.running;
  const error = flow.error || capsRead.error;
  const needsRegion = eraseType !== "privacy" && method === "custom" && (!region || region.width <= 0 || region.height <= 0);
  return (
    <div className="zx-asset-actions" data-testid="erase-action">
      <button className="zx-button small" disabled={running} onClick={() => setOpen((o) => !o)}>
        智能擦除
      </button>
      {open && !isConnected(flow.connection) && flow.connection !== null && <NeedsAccount />}
      {open && isConnected(flow.connection) && caps && !available && (
        <span className="zx-muted" role="note">
          {kEraseClosed}
        </span>
      )}
      {open && isConnected(flow.connection) && available && (
        <div className="zx-tool-form" role="group" aria-label="智能擦除">
          <Choice name="擦除类型" value={eraseType} options={caps?.eraseTypes ?? []} onChange={setEraseType} />
          {methods.length > 0 && <Choice name="识别范围" value={method} options={methods} onChange={setMethod} />}
          {eraseType === "subtitle" && (
            <Choice name="字幕样式" value={subtitleModel} options={caps?.subtitleModels ?? []} onChange={setSubtitleModel} />
          )}
          {eraseType === "watermark" && (
            <Choice name="去水印模型" value={watermarkModel} options={caps?.watermarkModels ?? []} onChange={setWatermarkModel} />
          )}
          {eraseType === "privacy" && (
            <Choice name="打码样式" value={privacyModel} options={caps?.privacyModels ?? []} onChange={setPrivacyModel} />
          )}
          {eraseType !== "privacy" && method === "custom" && (
            <RegionPicker src={posterSrc} region={region} onChange={setRegion} />
          )}
          {textOutput && (
            <>
              <label>
                <input type="checkbox" checked={ocr || translate} onChange={(e) => setOcr(e.target.checked)} />
                提取字幕
              </label>
              <label>
                <input type="checkbox" checked={translate} onChange={(e) => setTranslate(e.target.checked)} />
                翻译字幕
              </label>
              {translate && (
                <Choice name="目标语种" value={dstLang} options={caps?.translateDstLangs ?? []} onChange={setDstLang} />
              )}
            </>
          )}
          <button
            className="zx-button small"
            disabled={flow.busy || needsRegion || !eraseType}
            onClick={() => flow.price(() => api.post("/video-subtitle-erase/estimate", { body: body() }))}
          >
            获取预估费用
          </button>
          {flow.estimate && (
            <>
              <span data-testid="erase-estimate">{reservationText(flow.estimate)}</span>
              <button
                className="zx-button small"
                disabled={flow.busy}
                onClick={() =>
                  flow.confirm((clientOperationId) => api.post("/video-subtitle-erase/tasks", { body: { ...body(), clientOperationId } }))
                }
              >
                确认
              </button>
            </>
          )}
        </div>
      )}
      <TaskState task={flow.task} testId="erase-progress" />
      {error && (
        <span className="zx-error" role="alert">
          {error}
        </span>
      )}
    </div>
  );
}
