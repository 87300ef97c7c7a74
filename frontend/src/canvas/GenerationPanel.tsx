import { useMemo, useState, type ReactNode } from "react";
import type { JsonObject, TaskView } from "../api";
import { keys } from "../keys";
import { useServerData } from "../serverData";
import { kOperationLabels, type PromptOperation } from "../drama/promptTasks";
import { styleDocumentOf, styleRefusal } from "../drama/projectStyle";
import { useProjectStyle } from "../drama/useProjectStyle";
import { choiceStyleExecution, type GenerationAsk, type LeftOutModel, type ModelChoice } from "./generation";
import { kGenerationWords, type GenerationState } from "./generationState";
import { outcomeWords, regenerateGate } from "../taskOutcome";
import { ConfirmRegenerate } from "../taskOutcomeViews";
import { MaskPainter } from "./parts/MaskPainter";
import { ModelList } from "./parts/ModelList";
import { PriceLine } from "./parts/PriceLine";
import { PromptNotes } from "./parts/PromptNotes";
import { ReferenceStrip } from "./parts/ReferenceStrip";
import { choiceOfStored, formStart, generationAsk, templateInUse } from "./formStart";
import {
  metadataOf,
  type FormField,
  type FormOptions,
  type FormValue,
  type FormValues,
  type GenerationModule,
  type JoinedReference,
} from "./types/module";

const kNoOptions: FormOptions = {};
const kNoValues: FormValues = {};

// The module's own options (voices, characters), loaded once per form; none
// while they are read or when the read fails.
function useModuleOptions(module: GenerationModule, projectId: string): FormOptions {
  const { loadOptions } = module;
  const read = useServerData(
    [...keys.canvas(projectId), "form-options", module.kind, module.heading],
    (signal) => (loadOptions ? loadOptions({ projectId }, signal) : Promise.resolve(kNoOptions)),
    { enabled: loadOptions !== undefined },
  );
  // The fields offer what the model alone gives.
  return (read.error ? null : read.data) ?? kNoOptions;
}

function FieldControl({
  field,
  value,
  refusal,
  note,
  onChange,
}: {
  field: FormField;
  value: FormValue;
  refusal: string;
  note: string;
  onChange: (v: FormValue) => void;
}) {
  const id = `zx-field-${field.key}`;
  let control;
  if (field.control === "select") {
    control = (
      <select id={id} value={String(value)} onChange={(e) => onChange(e.target.value)} aria-invalid={refusal ? true : undefined}>
        {(field.options ?? []).map((o) => (
          <option key={o.value} value={o.value}>
            {o.label}
          </option>
        ))}
      </select>
    );
  } else if (field.control === "toggle") {
    control = <input id={id} type="checkbox" checked={value === true} onChange={(e) => onChange(e.target.checked)} />;
  } else if (field.control === "number") {
    control = (
      <input
        id={id}
        type="number"
        min={field.min}
        max={field.max}
        step={field.step}
        value={String(value)}
        aria-invalid={refusal ? true : undefined}
        onChange={(e) => onChange(e.target.value)}
      />
    );
  } else if (field.control === "mask") {
    return <MaskPainter resourceId={field.picture ?? ""} label={field.label} value={String(value)} onChange={onChange} />;
  } else if (field.control === "textarea") {
    control = <textarea id={id} rows={2} value={String(value)} onChange={(e) => onChange(e.target.value)} />;
  } else {
    control = <input id={id} type="text" value={String(value)} onChange={(e) => onChange(e.target.value)} />;
  }
  return (
    <div className={field.control === "toggle" ? "zx-field zx-field-toggle" : "zx-field"}>
      <label htmlFor={id}>{field.label}</label>
      {control}
      {note && !refusal && (
        <p className="zx-field-note" role="status" data-testid={`note-${field.key}`}>
          {note}
        </p>
      )}
      {refusal && (
        <p className="zx-error zx-field-refusal" role="alert" data-testid={`refusal-${field.key}`}>
          {refusal}
        </p>
      )}
    </div>
  );
}

// The generation form of the selected node, drawn from its type's module:
// the models of its kind, the fields the chosen model's capability offers
// (in the order of the type's draft fields, started from the node's
// draft), the joined references with their roles, what the capability
// refuses (said at its field; nothing is sent meanwhile), the price line
// and "生成". When the node's last task ended in a way that needs the
// user's word before a new generation (its request may have reached the
// provider), the form says what is known and sends only after
// "确认重新生成"; while a result may still arrive it sends nothing. From
// the press until its task ends (and while a confirmed run holds the node
// back) the button says where the generation stands and sends nothing.
export function GenerationPanel({
  nodeId,
  module,
  raw,
  projectId = "",
  draftOrder = [],
  references = [],
  typeLabel = (type) => type,
  onReorder,
  choices,
  leftOut = [],
  choicesError,
  generation,
  error,
  task,
  onGenerate,
  children,
}: {
  nodeId: string;
  module: GenerationModule;
  raw: JsonObject;
  projectId?: string;
  draftOrder?: readonly string[];
  references?: JoinedReference[];
  // A joined node's type in the page's words.
  typeLabel?: (type: string) => string;
  onReorder?: (nodeIds: string[]) => void;
  choices: ModelChoice[] | null;
  leftOut?: LeftOutModel[];
  choicesError: string;
  generation: GenerationState;
  error: string;
  task?: TaskView;
  onGenerate: (ask: GenerationAsk) => void;
  // What the node's result offers besides a new generation.
  children?: ReactNode;
}) {
  const kind = module.kind;
  const gate = regenerateGate(task);
  const [confirming, setConfirming] = useState(false);
  const mine = useMemo(() => (choices ?? []).filter((c) => c.kind === kind), [choices, kind]);
  const stored = metadataOf(raw);
  const storedModel = typeof stored.model === "string" ? stored.model : "";
  const [key, setKey] = useState("");
  const [prompt, setPrompt] = useState(typeof stored.prompt === "string" ? stored.prompt : "");
  // The model the node stores, on its channel where it names one (as
  // the storyboard preparation stores it), until the user picks another.
  const choice = mine.find((c) => c.key === key) ?? choiceOfStored(mine, storedModel) ?? mine[0];
  const options = useModuleOptions(module, projectId);
  // The draft is read once per choice of model; `stored` follows the node.
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const start = useMemo(() => (choice ? formStart(module, choice, options, draftOrder, stored, raw) : null), [choice, module, draftOrder, options, raw]);
  const fields = useMemo(() => start?.fields ?? [], [start]);
  // The user's changes, over the node's draft and the fields' defaults.
  const [changed, setChanged] = useState<{ key: string; values: FormValues }>({ key: "", values: {} });
  const own = changed.key === (choice?.key ?? "") ? changed.values : kNoValues;
  const values = useMemo(() => {
    const out: FormValues = {};
    for (const f of fields) out[f.key] = f.key in own ? own[f.key] : (start?.values[f.key] ?? f.defaultValue);
    return out;
  }, [fields, own, start]);
  // A stored value the model does not offer is said until the user sets the field.
  const noteOf = (k: string) => (k in own ? "" : (start?.notes[k] ?? ""));
  const setValue = (k: string, v: FormValue) =>
    setChanged((c) => ({ key: choice?.key ?? "", values: { ...(c.key === (choice?.key ?? "") ? c.values : {}), [k]: v } }));
  const state = choice ? { choice, values, references, raw } : null;
  const roles = state && module.roles ? module.roles(state) : [];
  const refusals = state && module.refusals ? module.refusals(state) : {};
  const refused = Object.values(refusals).some((t) => t !== "");
  const count = state && module.count ? module.count(state) : 1;
  const target = state && module.quote ? module.quote(state, prompt.trim()) : null;
  // The project's style goes with an image (the task road adds it); one
  // the chosen model cannot apply sends nothing.
  const { style } = useProjectStyle(kind === "image" ? projectId : "");
  const execution = choice ? choiceStyleExecution(choice, style) : null;
  const styleRefused = execution ? styleRefusal(execution) : "";
  // A prepared node names the template it is compiled from while its
  // prompt is the one the node was made with.
  const template = typeof stored.promptTemplateOperation === "string" ? stored.promptTemplateOperation : "";
  const templated = templateInUse(stored, prompt) !== "";
  const send = () => {
    if (!state || refused || styleRefused) return;
    onGenerate(generationAsk({ nodeId, module, choice: state.choice, fields, values, references, prompt, stored, raw }));
  };
  const move = (from: number, to: number) => {
    const ids = references.map((r) => r.nodeId);
    const [moved] = ids.splice(from, 1);
    ids.splice(to, 0, moved);
    onReorder?.(ids);
  };
  // The words sent: the form's own, with what the module adds (joined text).
  const words = state ? (module.request(state, prompt.trim()).prompt ?? prompt.trim()) : prompt.trim();
  const blocked = !choice || generation !== "" || words === "" || refused || styleRefused !== "";
  // A run holds it back: for a first frame still to be made, or its turn.
  const waitsForFrame = references.some((r) => r.type === "image" && !r.storageKey);

  return (
    <aside className="zx-side" role="region" aria-label="生成面板">
      <strong>{module.heading}</strong>
      {choicesError && <p className="zx-error">{choicesError}</p>}
      <ModelList choices={choices} mine={mine} leftOut={leftOut} chosen={choice} onChoose={setKey} />
      {choice &&
        fields.map((f) => (
          <FieldControl key={f.key} field={f} value={values[f.key]} refusal={refusals[f.key] ?? ""} note={noteOf(f.key)} onChange={(v) => setValue(f.key, v)} />
        ))}
      {module.roles && <ReferenceStrip references={references} roles={roles} refusal={refusals.references ?? ""} typeLabel={typeLabel} onMove={move} />}
      <label className="zx-field">
        <span>提示词</span>
        <textarea rows={4} value={prompt} onChange={(e) => setPrompt(e.target.value)} />
      </label>
      <PromptNotes
        templateLabel={template ? (kOperationLabels[template as PromptOperation] ?? template) : ""}
        templated={templated}
        styleTitle={styleDocumentOf(style?.styleProfileJson)?.title ?? ""}
        execution={execution}
      />
      {(refusals[""] || styleRefused) && (
        <p className="zx-error" role="alert" data-testid="refusal-form">
          {refusals[""] || styleRefused}
        </p>
      )}
      <PriceLine choice={choice} kind={kind} count={count} target={target} />
      {error && (
        <div className="zx-error" role="alert">
          {error}
        </div>
      )}
      {generation === "held" && (
        <div className="zx-muted" role="status" data-testid="generation-held">
          {waitsForFrame ? "已在批量生成中排队：等首帧生成后，用它发送" : "已在批量生成中排队：轮到它时发送"}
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
          disabled={blocked}
          onConfirm={() => {
            setConfirming(false);
            send();
          }}
          onCancel={() => setConfirming(false)}
        />
      ) : (
        <button
          className="zx-button primary"
          disabled={blocked || gate === "blocked"}
          onClick={() => {
            if (gate === "confirm") setConfirming(true);
            else send();
          }}
        >
          {generation ? kGenerationWords[generation] : gate === "confirm" ? "重新生成" : "生成"}
        </button>
      )}
      {children}
    </aside>
  );
}
