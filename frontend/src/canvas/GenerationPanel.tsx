import { useEffect, useMemo, useState } from "react";
import type { JsonObject, TaskView } from "../api";
import {
  defaultValues,
  parameterFields,
  priceLine,
  type GenerationKind,
  type LeftOutModel,
  type ModelChoice,
  type ParameterValues,
} from "./generation";
import { outcomeWords, regenerateGate } from "../taskOutcome";
import { ConfirmRegenerate } from "../taskOutcomeViews";

export interface GenerationAsk {
  nodeId: string;
  choice: ModelChoice;
  prompt: string;
  values: ParameterValues;
}

function metadataOf(raw: JsonObject): JsonObject {
  const m = raw.metadata;
  return typeof m === "object" && m !== null && !Array.isArray(m) ? m : {};
}

// The generation form of the selected text or image node: the models of
// its kind, the fields the chosen model's capability offers, its price when
// the catalogue has one, and "生成". When the node's last task ended in a
// way that needs the user's word before a new generation (its request may
// have reached the provider), the form says what is known and sends only
// after "确认重新生成"; while a result may still arrive it sends nothing.
export function GenerationPanel({
  nodeId,
  kind,
  raw,
  choices,
  leftOut = [],
  choicesError,
  busy,
  error,
  task,
  onGenerate,
}: {
  nodeId: string;
  kind: GenerationKind;
  raw: JsonObject;
  choices: ModelChoice[] | null;
  leftOut?: LeftOutModel[];
  choicesError: string;
  busy: boolean;
  error: string;
  task?: TaskView;
  onGenerate: (ask: GenerationAsk) => void;
}) {
  const gate = regenerateGate(task);
  const [confirming, setConfirming] = useState(false);
  const mine = useMemo(() => (choices ?? []).filter((c) => c.kind === kind), [choices, kind]);
  const stored = metadataOf(raw);
  const [key, setKey] = useState("");
  const [prompt, setPrompt] = useState(typeof stored.prompt === "string" ? stored.prompt : "");
  const choice = mine.find((c) => c.key === key) ?? mine[0];
  const fields = useMemo(() => (choice ? parameterFields(choice) : {}), [choice]);
  const [values, setValues] = useState<ParameterValues>({});
  useEffect(() => setValues(defaultValues(fields)), [fields]);
  const price = choice ? priceLine(choice.pricing, kind, fields.count ? (values.count ?? 1) : 1) : null;

  return (
    <aside className="zx-side" role="region" aria-label="生成面板">
      <strong>{kind === "image" ? "生成图片" : "生成文本"}</strong>
      {choicesError && <p className="zx-error">{choicesError}</p>}
      {choices !== null && mine.length === 0 && <p className="zx-muted">没有可用的模型，请先配置模型渠道</p>}
      {choices !== null && leftOut.length > 0 && (
        <details className="zx-muted" data-testid="left-out" open={mine.length === 0}>
          <summary>未列出的模型（{leftOut.length}）</summary>
          <ul className="zx-left-out">
            {leftOut.map((m) => (
              <li key={m.label}>
                {m.label}：{m.reason}
              </li>
            ))}
          </ul>
        </details>
      )}
      {mine.length > 0 && (
        <>
          <label className="zx-field">
            <span>模型</span>
            <select value={choice?.key ?? ""} onChange={(e) => setKey(e.target.value)}>
              {mine.map((c) => (
                <option key={c.key} value={c.key}>
                  {c.label}
                </option>
              ))}
            </select>
          </label>
          {fields.ratio && (
            <label className="zx-field">
              <span>比例</span>
              <select value={values.ratio ?? ""} onChange={(e) => setValues({ ...values, ratio: e.target.value })}>
                {fields.ratio.values.map((v) => (
                  <option key={v}>{v}</option>
                ))}
              </select>
            </label>
          )}
          {fields.size && (
            <label className="zx-field">
              <span>尺寸</span>
              <select value={values.size ?? ""} onChange={(e) => setValues({ ...values, size: e.target.value })}>
                {fields.size.values.map((v) => (
                  <option key={v}>{v}</option>
                ))}
              </select>
            </label>
          )}
          {fields.count && (
            <label className="zx-field">
              <span>数量</span>
              <input
                type="number"
                min={1}
                max={fields.count.max}
                value={values.count ?? 1}
                onChange={(e) => setValues({ ...values, count: Number(e.target.value) || 1 })}
              />
            </label>
          )}
        </>
      )}
      <label className="zx-field">
        <span>提示词</span>
        <textarea rows={4} value={prompt} onChange={(e) => setPrompt(e.target.value)} />
      </label>
      {price && (
        <div className="zx-muted" data-testid="price">
          价格：{price}
        </div>
      )}
      {error && (
        <div className="zx-error" role="alert">
          {error}
        </div>
      )}
      {(gate === "confirm" || gate === "blocked") && task && (
        <div className="zx-muted" data-testid="regenerate-notice">
          {outcomeWords(task)}
        </div>
      )}
      {confirming && gate === "confirm" ? (
        <ConfirmRegenerate
          className="zx-confirm"
          disabled={!choice || busy || prompt.trim() === ""}
          onConfirm={() => {
            setConfirming(false);
            if (choice) onGenerate({ nodeId, choice, prompt: prompt.trim(), values });
          }}
          onCancel={() => setConfirming(false)}
        />
      ) : (
        <button
          className="zx-button primary"
          disabled={!choice || busy || prompt.trim() === "" || gate === "blocked"}
          onClick={() => {
            if (gate === "confirm") setConfirming(true);
            else if (choice) onGenerate({ nodeId, choice, prompt: prompt.trim(), values });
          }}
        >
          {gate === "confirm" ? "重新生成" : "生成"}
        </button>
      )}
    </aside>
  );
}
