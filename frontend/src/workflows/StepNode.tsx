// One node of a workflow on the board: its name and kind, a join point for
// each input port its operation declares (left, labelled) and its one
// output (right); marked when it is a result of the run, when this machine
// cannot run it, and when a save was refused because of it.
import { Handle, Position, type Node, type NodeProps } from "@xyflow/react";
import { kMediaWords, type OperationPort } from "./draft";

export interface StepData extends Record<string, unknown> {
  title: string;
  kind: string;
  mediaType: string;
  ports: OperationPort[];
  output: boolean;
  unavailable: string;
  refusal: string;
  // Inputs and fixed texts take no joins; everything gives its result.
  step: boolean;
}

export type StepFlowNode = Node<StepData, "step">;

export function StepNode({ data }: NodeProps<StepFlowNode>) {
  const classes = ["zx-wf-node", data.step ? "step" : "source"];
  if (data.unavailable) classes.push("unavailable");
  if (data.refusal) classes.push("refused");
  return (
    <div className={classes.join(" ")} aria-label={`步骤：${data.title}`} title={data.unavailable || undefined}>
      <div className="zx-wf-node-head">
        <span className="zx-wf-node-title">{data.title}</span>
        {data.output && <span className="zx-wf-badge">输出</span>}
      </div>
      <div className="zx-wf-node-kind">
        {data.kind} · {kMediaWords[data.mediaType] ?? data.mediaType}
      </div>
      {data.ports.map((p) => (
        <div className="zx-wf-port" key={p.id} data-port={p.id}>
          <Handle type="target" position={Position.Left} id={p.id} className="zx-wf-handle" aria-label={`${data.title}：${p.label}`} />
          <span>
            {p.label}
            {p.required ? " *" : ""}
          </span>
        </div>
      ))}
      <div className="zx-wf-port out">
        <span>结果</span>
        <Handle type="source" position={Position.Right} id="output" className="zx-wf-handle" aria-label={`${data.title}：结果`} />
      </div>
      {data.unavailable && <p className="zx-wf-node-note">{data.unavailable}</p>}
      {data.refusal && <p className="zx-wf-node-refusal">{data.refusal}</p>}
    </div>
  );
}

export const kStepNodeTypes = { step: StepNode };
