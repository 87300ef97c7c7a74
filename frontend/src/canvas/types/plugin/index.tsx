// Node types no module of the page draws: a plug-in's, drawn from what
// its manifest declares (fields, ports, the interface it runs through),
// and any other type, shown read-only by its registry label and kept as
// it is. A type whose plug-in draws it with its own page script is drawn
// from its declared fields, and says so: the page runs no script a
// plug-in brought with it, since what such a script offers the page is
// not settled.
import { memo, useContext, useMemo, useState } from "react";
import { Handle, Position, type NodeProps } from "@xyflow/react";
import { resourceFileUrl, resourceIdOf, type JsonObject } from "../../../api";
import { keys } from "../../../keys";
import { pluginApi } from "../../../plugins/pluginApi";
import { useServerData } from "../../../serverData";
import { docNodeType, type FlowNode } from "../../graph";
import { guessedLook } from "../../look";
import { nodeTypeLabel } from "../../nodeTypes";
import { BoardAccessContext, NodeEditContext, NodeTypesContext } from "../../parts/contexts";
import { TaskLine } from "../../parts/TaskLine";
import { isObject, metadataOf, text, type NodeModule } from "../module";
import { declaredNodes, fieldValue, runBlocked, runChoices, runRequest, typedValue, type DeclaredField, type DeclaredNode } from "./declared";

// The installed plug-ins' node types, one read shared by every node.
function useDeclaredNode(type: string): DeclaredNode | undefined {
  const read = useServerData(keys.pluginList, () => pluginApi.list());
  const table = useMemo(() => declaredNodes(read.data), [read.data]);
  return table.get(type.trim().toLowerCase());
}

function FieldInput({ nodeId, field, value, onChange }: { nodeId: string; field: DeclaredField; value: unknown; onChange: (v: string | boolean) => void }) {
  const id = `zx-plugin-${nodeId}-${field.name}`;
  let control;
  if (field.kind === "boolean") {
    control = <input id={id} className="nodrag" type="checkbox" checked={value === true} onChange={(e) => onChange(e.target.checked)} />;
  } else if (field.values.length > 0) {
    const v = String(value ?? "");
    control = (
      <select id={id} className="nodrag" value={v} onChange={(e) => onChange(e.target.value)}>
        {!field.values.includes(v) && <option value={v}>{v || "请选择"}</option>}
        {field.values.map((o) => (
          <option key={o} value={o}>
            {o}
          </option>
        ))}
      </select>
    );
  } else {
    control = (
      <input
        id={id}
        className="nodrag"
        type={field.kind === "number" ? "number" : "text"}
        value={String(value ?? "")}
        onChange={(e) => onChange(e.target.value)}
      />
    );
  }
  return (
    <div className={field.kind === "boolean" ? "zx-field zx-field-toggle" : "zx-field"} title={field.description || undefined}>
      <label htmlFor={id}>{field.label}</label>
      {control}
    </div>
  );
}

function DeclaredPluginNode({ id, raw, node }: { id: string; raw: JsonObject; node: DeclaredNode }) {
  const edit = useContext(NodeEditContext);
  const access = useContext(BoardAccessContext);
  const metadata = metadataOf(raw);
  const data = isObject(metadata.pluginData) ? metadata.pluginData : {};
  const title = text(raw.title) || node.label;
  const choices = useMemo(() => runChoices(node, access.choices ?? []), [node, access.choices]);
  const [chosen, setChosen] = useState("");
  const storedModel = text(metadata.model);
  const choice = choices.find((c) => c.key === chosen) ?? choices.find((c) => c.model === storedModel) ?? choices[0];
  const blocked = runBlocked(node, access.choices);
  const prompt = typeof metadata.prompt === "string" ? metadata.prompt : "";
  const rid = resourceIdOf(metadata.storageKey);
  const result = text(metadata.content);
  const running = metadata.status === "generating";
  const setField = (f: DeclaredField, input: string | boolean) => {
    const v = typedValue(f, input);
    const next: JsonObject = { ...data };
    if (v === null) delete next[f.name];
    else next[f.name] = v;
    edit(id, { ...metadata, pluginData: next }, `plugin-field:${f.name}`);
  };
  const run = () => {
    if (!choice || !access.board) return;
    const references = access.joined(id);
    const parts = runRequest(node, choice, prompt, data, references);
    const draft: JsonObject = { model: choice.model };
    if (references.length > 0) draft.referenceNodeIds = references.map((r) => r.nodeId);
    void access.board.getState().generate({ nodeId: id, choice, prompt, parts, draft });
  };
  return (
    <div className="zx-node zx-node-plugin" data-node-type={node.type}>
      {node.accepts === null || node.accepts.length > 0 ? <Handle type="target" position={Position.Left} id="in" /> : null}
      <div className="zx-node-title" data-testid="node-type-label">
        {title}
      </div>
      <div className="zx-muted zx-plugin-origin">来自插件「{node.pluginName}」</div>
      {node.renderer === "client" && (
        <p className="zx-muted zx-plugin-note" data-testid="plugin-client-note">
          此节点原本由插件自带的页面脚本绘制。程序不运行插件下载的脚本，这里按清单声明的字段显示。
        </p>
      )}
      {node.fields.map((f) => (
        <FieldInput key={f.name} nodeId={id} field={f} value={fieldValue(f, data)} onChange={(v) => setField(f, v)} />
      ))}
      <div className="zx-field">
        <label htmlFor={`zx-plugin-prompt-${id}`}>提示词</label>
        <textarea
          id={`zx-plugin-prompt-${id}`}
          className="nodrag nowheel"
          rows={2}
          value={prompt}
          onChange={(e) => edit(id, { ...metadata, prompt: e.target.value }, "plugin-prompt")}
        />
      </div>
      {blocked ? (
        <p className="zx-muted" data-testid="plugin-run-blocked">
          {blocked}
        </p>
      ) : (
        <div className="zx-plugin-run">
          <select className="nodrag" aria-label="运行模型" value={choice?.key ?? ""} onChange={(e) => setChosen(e.target.value)}>
            {choices.map((c) => (
              <option key={c.key} value={c.key}>
                {c.label}
              </option>
            ))}
          </select>
          <button className="zx-button primary nodrag" disabled={!choice || running || prompt.trim() === ""} onClick={run}>
            运行
          </button>
        </div>
      )}
      {rid && <img src={resourceFileUrl(rid)} alt="运行结果" draggable={false} width={200} />}
      {!rid && result && <div className="zx-plugin-result">{result}</div>}
      <TaskLine nodeId={id} status={metadata.status} />
      {node.showOutput && <Handle type="source" position={Position.Right} id="out" />}
    </div>
  );
}

// A type no installed plug-in declares: its label, kept without ports.
function UnknownNode({ raw }: { raw: JsonObject }) {
  const types = useContext(NodeTypesContext);
  const type = docNodeType(raw);
  const label = nodeTypeLabel(types, type);
  const title = text(raw.title);
  return (
    <div className="zx-node" data-node-type={type}>
      <div className="zx-node-title" data-testid="node-type-label">
        {label}
      </div>
      {title && title !== label && <div>{title}</div>}
    </div>
  );
}

function PluginNode({ id, data }: NodeProps<FlowNode>) {
  const type = docNodeType(data.raw);
  const node = useDeclaredNode(type);
  return node ? <DeclaredPluginNode id={id} raw={data.raw} node={node} /> : <UnknownNode raw={data.raw} />;
}

// Most such nodes are a plug-in's, with their ports; the measure of the
// drawn node replaces the guess.
const kLook = guessedLook(240, 220, ["target", "source"]);

export const pluginModule: NodeModule = { view: memo(PluginNode), look: () => kLook };
