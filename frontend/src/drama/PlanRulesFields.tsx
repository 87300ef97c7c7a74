// The fields of the shot count and lengths a storyboard plan is asked
// under (storyboardRules.ts), with what is wrong with them.
import { rulesOf, type RulesDraft } from "./storyboardRules";

export function PlanRulesFields({
  value,
  onChange,
  disabled,
}: {
  value: RulesDraft;
  onChange: (next: RulesDraft) => void;
  disabled?: boolean;
}) {
  const set = (change: Partial<RulesDraft>) => onChange({ ...value, ...change });
  const { problem } = rulesOf(value);
  return (
    <fieldset className="zx-plan-rules" aria-label="分镜规则" disabled={disabled}>
      <label>
        镜头数量
        <input
          inputMode="numeric"
          placeholder="按剧情决定"
          value={value.count}
          onChange={(e) => set({ count: e.target.value })}
        />
      </label>
      <label>
        单镜头时长
        <select
          value={value.durationMode}
          onChange={(e) => set({ durationMode: e.target.value === "allowed" ? "allowed" : "range" })}
        >
          <option value="range">取一段范围</option>
          <option value="allowed">只取指定时长</option>
        </select>
      </label>
      {value.durationMode === "range" ? (
        <>
          <label>
            最短(秒)
            <input inputMode="numeric" value={value.min} onChange={(e) => set({ min: e.target.value })} />
          </label>
          <label>
            最长(秒)
            <input inputMode="numeric" value={value.max} onChange={(e) => set({ max: e.target.value })} />
          </label>
        </>
      ) : (
        <label>
          可选时长(秒)
          <input value={value.allowed} onChange={(e) => set({ allowed: e.target.value })} />
        </label>
      )}
      {problem && (
        <span className="zx-error" role="alert" data-testid="rules-problem">
          {problem}
        </span>
      )}
    </fieldset>
  );
}
