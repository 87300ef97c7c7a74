import { workspace, type EstimateTarget } from "../../api";
import { keys } from "../../keys";
import { useServerData } from "../../serverData";
import { useSettled } from "../../useSettled";
import { priceLine, type GenerationKind, type ModelChoice } from "../generation";

// The key the quote route finds a channel model by.
export function quoteModelKey(choice: ModelChoice): string {
  const channel = choice.channel && typeof choice.channel.id === "string" ? choice.channel.id.trim() : "";
  return channel ? `${channel}::${choice.model}` : choice.model;
}

// The price of what the form asks for: the quote route's answer for the
// chosen model and values where the module prices its requests (asked
// again as they change), else the catalogue's wording of the model's
// price for the count.
export function PriceLine({
  choice,
  kind,
  count,
  target,
}: {
  choice: ModelChoice | undefined;
  kind: GenerationKind;
  count: number;
  target: Omit<EstimateTarget, "modelKey"> | null;
}) {
  const wanted = choice && target ? JSON.stringify({ ...target, modelKey: quoteModelKey(choice) }) : "";
  // Asked once the values have rested a moment; a price change in the
  // provider settings asks again. A refused quote leaves the catalogue's.
  const asked = useSettled(wanted, 150);
  const read = useServerData(
    [...keys.modelConfig, "quote", asked],
    (signal) => workspace.estimate([JSON.parse(asked) as EstimateTarget], signal).then((items) => items[0]?.text ?? ""),
    { enabled: asked !== "" },
  );
  const quoted = { key: asked !== "" && (read.data !== null || read.error) ? asked : "", text: read.error ? "" : (read.data ?? "") };
  const fallback = choice ? priceLine(choice.pricing, kind, count) : null;
  const line = wanted && quoted.key === wanted && quoted.text ? quoted.text : fallback;
  if (!line) return null;
  return (
    <div className="zx-muted" data-testid="price" data-quoted={wanted && quoted.key === wanted ? "true" : "false"}>
      价格：{line}
    </div>
  );
}
