import type { LeftOutModel, ModelChoice } from "../generation";

// The models a node's form offers, and those of the configured channels
// it does not, each with the reason, so a model the user added is never
// just missing.
export function ModelList({
  choices,
  mine,
  leftOut,
  chosen,
  onChoose,
}: {
  choices: ModelChoice[] | null;
  mine: ModelChoice[];
  leftOut: LeftOutModel[];
  chosen: ModelChoice | undefined;
  onChoose: (key: string) => void;
}) {
  return (
    <>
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
        <label className="zx-field">
          <span>模型</span>
          <select value={chosen?.key ?? ""} onChange={(e) => onChoose(e.target.value)}>
            {mine.map((c) => (
              <option key={c.key} value={c.key}>
                {c.label}
              </option>
            ))}
          </select>
        </label>
      )}
    </>
  );
}
