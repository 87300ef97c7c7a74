import type { StyleExecution } from "../../drama/projectStyle";

// What the generation form says of the prompt it sends beside the user's
// words: the template a prepared node is compiled from (until the user
// writes the prompt anew), and the project's style with any of its
// assets the chosen model leaves out.
export function PromptNotes({
  templateLabel,
  templated,
  styleTitle,
  execution,
}: {
  templateLabel: string;
  templated: boolean;
  styleTitle: string;
  execution: StyleExecution | null;
}) {
  return (
    <>
      {templateLabel && (
        <p className="zx-muted" data-testid="prompt-template-note">
          {templated
            ? `按「${templateLabel}」模板生成：提示词与分镜的构图、表演和负面要求一起填入模板`
            : `提示词已改写，不再套用「${templateLabel}」模板`}
        </p>
      )}
      {execution && execution.status !== "blocked" && (
        <p className="zx-muted" data-testid="project-style-note">
          按项目画风「{styleTitle}」生成
          {execution.status === "degraded" && `；未能应用的画风资产：${execution.reasons.join("；")}`}
        </p>
      )}
    </>
  );
}
