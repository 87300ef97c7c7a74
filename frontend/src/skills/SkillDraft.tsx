import { useState } from "react";
import { taskEnded, tasks } from "../api";
import { taskFailureWords } from "../drama/dramaTasks";
import { dismissedResults, dismissResult } from "../drama/foundTasks";
import { skillDraftTaskRequest } from "../drama/promptTasks";
import { kAnswerUnreadable, taskAnswer } from "../drama/taskAnswer";
import { useTextModel } from "../drama/textModel";
import { keys } from "../keys";
import { useFollowedTask } from "../taskFollow";
import { refresh, useServerData, useWrite } from "../serverData";
import { shownStage } from "../taskOutcome";
import type { Skill, SkillCategory } from "./skillApi";
import { createSkillFromDraft, draftOfAnswer, ideaOf, skillDraftOffers, type SkillDraft } from "./skillDraft";

// "AI 起草" on the skills library: the user's idea goes to the draft
// operation on a text model the user picks; the draft (name, category,
// description, instruction) is shown to be changed, then made into a
// private skill of the user's. A draft that ended while the page was gone
// is offered again until it is made into its skill or the user lets it go.

function IdeaForm({ idea, setIdea, onStarted }: { idea: string; setIdea: (v: string) => void; onStarted: (id: string) => void }) {
  const write = useWrite();
  const model = useTextModel();
  const choice = model.choice;
  return (
    <div className="zx-skill-draft-form">
      <label className="zx-field">
        <span>技能想法</span>
        <textarea
          rows={4}
          placeholder="想让这个技能帮你做什么？例如：把小说片段改写成短剧分场大纲"
          value={idea}
          onChange={(e) => setIdea(e.target.value)}
        />
      </label>
      {model.field}
      <div className="zx-toolbar">
        <button
          className="zx-button primary"
          disabled={write.pending || !idea.trim() || !choice}
          onClick={() =>
            choice &&
            void write.run(async () => {
              const task = await tasks.create(skillDraftTaskRequest({ choice, idea: idea.trim() }));
              onStarted(task.id);
            })
          }
        >
          开始起草
        </button>
        {write.pending && <span className="zx-muted">正在提交…</span>}
        {write.error && (
          <span className="zx-error" role="alert">
            {write.error}
          </span>
        )}
      </div>
    </div>
  );
}

function DraftResult({
  taskId,
  categories,
  onAgain,
  onCreated,
}: {
  taskId: string;
  categories: SkillCategory[];
  onAgain: () => void;
  onCreated: (s: Skill) => void;
}) {
  const { task, error: taskError } = useFollowedTask(taskId);
  const succeeded = !!task && taskEnded(task) && task.status === "succeeded";
  const { data: answer, error: answerError } = useServerData(
    [...keys.task(taskId), "answer"],
    (signal) => taskAnswer(taskId, signal),
    { enabled: succeeded, fresh: Infinity },
  );
  const [edited, setEdited] = useState<SkillDraft | null>(null);
  const write = useWrite();
  if (taskError && !task) return <p className="zx-error">{taskError}</p>;
  if (!task) return <p className="zx-muted">正在读取起草任务…</p>;
  if (!taskEnded(task)) {
    return (
      <div className="zx-toolbar" data-testid="draft-progress">
        <span>正在起草技能…</span>
        <span className="zx-muted">{shownStage(task)}</span>
      </div>
    );
  }
  if (!succeeded) {
    return (
      <div>
        <p className="zx-error" role="alert" data-testid="draft-failure">
          技能草稿没有生成：{taskFailureWords(task)}
        </p>
        <button className="zx-button" onClick={onAgain}>
          修改后重新起草
        </button>
      </div>
    );
  }
  if (answer === null) {
    return answerError ? <p className="zx-error">{answerError}</p> : <p className="zx-muted">正在读取草稿…</p>;
  }
  const drafted = draftOfAnswer(answer.checked);
  if (!drafted) {
    return (
      <div>
        <p className="zx-error" role="alert" data-testid="draft-unreadable">
          {kAnswerUnreadable}
        </p>
        <button className="zx-button" onClick={onAgain}>
          修改后重新起草
        </button>
      </div>
    );
  }
  const known = categories.some((c) => c.value === drafted.tag);
  const draft = edited ?? { ...drafted, tag: known ? drafted.tag : "" };
  const set = (change: Partial<SkillDraft>) => {
    write.clear();
    setEdited({ ...draft, ...change });
  };
  return (
    <div className="zx-skill-draft" role="region" aria-label="技能草稿预览">
      <div className="zx-skill-draft-row">
        <label className="zx-field">
          <span>技能名称</span>
          <input aria-label="技能名称" value={draft.skillName} onChange={(e) => set({ skillName: e.target.value })} />
        </label>
        <label className="zx-field">
          <span>分类</span>
          <select aria-label="技能分类" value={draft.tag} onChange={(e) => set({ tag: e.target.value })}>
            <option value="">请选择分类</option>
            {categories.map((c) => (
              <option key={c.value} value={c.value}>
                {c.label}
              </option>
            ))}
          </select>
        </label>
      </div>
      {!known && drafted.tag && !edited && (
        <p className="zx-muted" data-testid="draft-tag-unknown">
          草稿的分类“{drafted.tag}”不是技能分类之一，请选择一个分类。
        </p>
      )}
      <label className="zx-field">
        <span>简介</span>
        <textarea aria-label="技能简介" rows={2} value={draft.description} onChange={(e) => set({ description: e.target.value })} />
      </label>
      <label className="zx-field">
        <span>指令</span>
        <textarea
          aria-label="技能指令"
          className="zx-skill-draft-instruction"
          rows={12}
          value={draft.instruction}
          onChange={(e) => set({ instruction: e.target.value })}
        />
      </label>
      <div className="zx-toolbar">
        <button
          className="zx-button primary"
          disabled={write.pending}
          onClick={() =>
            void write.run(async () => {
              onCreated(await createSkillFromDraft(taskId, draft));
            }, [keys.skills, keys.skillDrafts])
          }
        >
          创建私有技能
        </button>
        <button className="zx-button" disabled={write.pending} onClick={onAgain}>
          重新起草
        </button>
        {write.pending && <span className="zx-muted">正在创建技能…</span>}
        {write.error && (
          <span className="zx-error" role="alert">
            {write.error}
          </span>
        )}
      </div>
    </div>
  );
}

export function SkillDraftPanel({
  open,
  onOpen,
  onClose,
  categories,
  onCreated,
}: {
  open: boolean;
  onOpen: () => void;
  onClose: () => void;
  categories: SkillCategory[];
  onCreated: (s: Skill) => void;
}) {
  const offers = useServerData(keys.skillDrafts, (signal) => skillDraftOffers(signal), {
    every: (d) => (d?.some((t) => !taskEnded(t)) ? 2000 : false),
  }).data;
  const [dismissed, setDismissed] = useState(dismissedResults);
  const [taskId, setTaskId] = useState("");
  const [idea, setIdea] = useState("");
  const offer = offers?.find((t) => !dismissed.has(t.id)) ?? null;
  const close = () => {
    onClose();
    setTaskId("");
    void refresh(keys.skillDrafts);
  };
  if (!open) {
    if (!offer) return null;
    const running = !taskEnded(offer);
    return (
      <div className="zx-notice" role="status" data-testid="draft-offer" data-task-id={offer.id}>
        <span>{running ? "上次的技能草稿还在起草。" : "有一份 AI 起草的技能草稿还没有创建。"}</span>
        <button
          className="zx-button small"
          onClick={() => {
            setTaskId(offer.id);
            setIdea(ideaOf(offer));
            onOpen();
          }}
        >
          {running ? "查看进度" : "查看草稿"}
        </button>
        {!running && (
          <button
            className="zx-button small"
            onClick={() => {
              dismissResult(offer.id);
              setDismissed(dismissedResults());
              void refresh(keys.skillDrafts);
            }}
          >
            不用了
          </button>
        )}
      </div>
    );
  }
  return (
    <section className="zx-skill-draft-panel" role="region" aria-label="AI 起草">
      <div className="zx-toolbar">
        <h2>AI 起草技能</h2>
        <span className="zx-muted">起草的技能创建为私有技能，只有你能看到</span>
        <span className="zx-spacer" />
        <button className="zx-button small" onClick={close}>
          关闭
        </button>
      </div>
      {taskId ? (
        <DraftResult
          key={taskId}
          taskId={taskId}
          categories={categories}
          onAgain={() => setTaskId("")}
          onCreated={(s) => {
            close();
            onCreated(s);
          }}
        />
      ) : (
        <IdeaForm idea={idea} setIdea={setIdea} onStarted={setTaskId} />
      )}
    </section>
  );
}
