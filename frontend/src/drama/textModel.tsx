// The text model a page's prompt operation runs on: the configuration's
// text models, as the page lists them elsewhere, the first until the user
// picks another.
import { useState, type ReactNode } from "react";
import { useModelChoices } from "../canvas/editor/feeds";
import type { ModelChoice } from "../canvas/generation";

export function useTextModel(): { choice: ModelChoice | undefined; field: ReactNode } {
  const { choices, choicesError } = useModelChoices(true);
  const textModels = (choices ?? []).filter((c) => c.kind === "text");
  const [modelKey, setModelKey] = useState("");
  const choice = textModels.find((c) => c.key === modelKey) ?? textModels[0];
  const field = (
    <>
      {choicesError && <p className="zx-error">{choicesError}</p>}
      {choices !== null && textModels.length === 0 && (
        <p className="zx-muted">没有可用的文本模型，请先在设置中配置模型渠道</p>
      )}
      {textModels.length > 0 && (
        <label className="zx-field zx-model-field">
          <span>文本模型</span>
          <select aria-label="文本模型" value={choice?.key ?? ""} onChange={(e) => setModelKey(e.target.value)}>
            {textModels.map((c) => (
              <option key={c.key} value={c.key}>
                {c.label}
              </option>
            ))}
          </select>
        </label>
      )}
    </>
  );
  return { choice, field };
}
