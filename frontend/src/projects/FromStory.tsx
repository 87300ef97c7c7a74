import { useState } from "react";
import { taskEnded, tasks } from "../api";
import { taskFailureWords } from "../drama/dramaTasks";
import { dismissedResults, dismissResult } from "../drama/foundTasks";
import { outlineTaskRequest, type OutlineSettings } from "../drama/promptTasks";
import { kAnswerUnreadable, taskAnswer } from "../drama/taskAnswer";
import { useTextModel } from "../drama/textModel";
import { keys } from "../keys";
import { useFollowedTask } from "../taskFollow";
import { useRouter } from "../router";
import { refresh, useServerData, useWrite } from "../serverData";
import { shownStage } from "../taskOutcome";
import { projects } from "./projectApi";
import {
  kDefaultOutlineSettings,
  madeFromOutline,
  makeProjectFromOutline,
  outlineOfAnswer,
  outlineOffers,
  outlineRequestOf,
  type OutlineOffer,
} from "./storyOutline";
import "./fromStory.css";

// "从故事创建" on the project list: the story and the outline's settings
// go to the outline operation on a text model the user picks; its answer
// is previewed (title, synopsis, chapters; the name may be changed, since
// a user's project names are unique) and made into a project with its
// chapters. An outline that ended while the page was gone (a reload, a
// restart of the program) is offered again on the list until it is made
// into its project or the user lets it go.

interface OutlineRequest {
  story: string;
  settings: OutlineSettings;
}

const kStructures = ["三幕式", "起承转合", "线性顺叙", "倒叙", "多线交叉"];
const kViewpoints = ["第三人称", "第一人称", "多视角"];
const kCastSizes = ["1 到 2 人", "2 到 3 人", "3 到 5 人", "5 人以上"];
const kChapterLengths = ["短", "中", "长"];

function Choice({
  label,
  value,
  options,
  onChange,
}: {
  label: string;
  value: string;
  options: string[];
  onChange: (v: string) => void;
}) {
  // A value asked for earlier that the list no longer has stays choosable.
  const all = options.includes(value) || !value ? options : [value, ...options];
  return (
    <label className="zx-field">
      <span>{label}</span>
      <select value={value} onChange={(e) => onChange(e.target.value)}>
        {all.map((o) => (
          <option key={o} value={o}>
            {o}
          </option>
        ))}
      </select>
    </label>
  );
}

function Count({
  label,
  value,
  min,
  max,
  step = 1,
  onChange,
}: {
  label: string;
  value: number;
  min: number;
  max: number;
  step?: number;
  onChange: (v: number) => void;
}) {
  return (
    <label className="zx-field">
      <span>{label}</span>
      <input
        type="number"
        min={min}
        max={max}
        step={step}
        value={Number.isFinite(value) ? value : ""}
        onChange={(e) => onChange(Number.parseInt(e.target.value, 10))}
      />
    </label>
  );
}

function countOk(n: number, min: number, max: number): boolean {
  return Number.isInteger(n) && n >= min && n <= max;
}

function StoryForm({
  request,
  setRequest,
  onStarted,
}: {
  request: OutlineRequest;
  setRequest: (r: OutlineRequest) => void;
  onStarted: (taskId: string) => void;
}) {
  const write = useWrite();
  const model = useTextModel();
  const choice = model.choice;
  const s = request.settings;
  const set = (change: Partial<OutlineSettings>) => setRequest({ ...request, settings: { ...s, ...change } });
  const valid =
    request.story.trim() !== "" && countOk(s.chapterCount, 1, 100) && countOk(s.wordsPerChapter, 100, 10000);
  return (
    <div className="zx-story-form">
      <label className="zx-field zx-story-text">
        <span>故事</span>
        <textarea
          rows={6}
          placeholder="一句话故事，或几段梗概"
          value={request.story}
          onChange={(e) => setRequest({ ...request, story: e.target.value })}
        />
      </label>
      <div className="zx-story-settings" role="group" aria-label="大纲设置">
        <Count label="章节数量" value={s.chapterCount} min={1} max={100} onChange={(v) => set({ chapterCount: v })} />
        <Choice label="叙事结构" value={s.structure} options={kStructures} onChange={(v) => set({ structure: v })} />
        <Count
          label="每章字数"
          value={s.wordsPerChapter}
          min={100}
          max={10000}
          step={100}
          onChange={(v) => set({ wordsPerChapter: v })}
        />
        <Choice label="叙事视角" value={s.viewpoint} options={kViewpoints} onChange={(v) => set({ viewpoint: v })} />
        <label className="zx-field">
          <span>整体基调</span>
          <input placeholder="如：悬疑温情" value={s.tone} onChange={(e) => set({ tone: e.target.value })} />
        </label>
        <Choice label="角色规模" value={s.castSize} options={kCastSizes} onChange={(v) => set({ castSize: v })} />
        <Choice
          label="章节篇幅"
          value={s.chapterLength}
          options={kChapterLengths}
          onChange={(v) => set({ chapterLength: v })}
        />
      </div>
      {model.field}
      <div className="zx-toolbar">
        <button
          className="zx-button primary"
          disabled={write.pending || !valid || !choice}
          onClick={() =>
            choice &&
            void write.run(async () => {
              const task = await tasks.create(
                outlineTaskRequest({
                  choice,
                  story: request.story.trim(),
                  settings: { ...s, tone: s.tone.trim() },
                }),
              );
              onStarted(task.id);
            })
          }
        >
          生成大纲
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

function OutlineResult({ taskId, onAgain }: { taskId: string; onAgain: () => void }) {
  const { navigate } = useRouter();
  const { task, error: taskError } = useFollowedTask(taskId);
  const succeeded = !!task && taskEnded(task) && task.status === "succeeded";
  const { data: answer, error: answerError } = useServerData(
    [...keys.task(taskId), "answer"],
    (signal) => taskAnswer(taskId, signal),
    { enabled: succeeded, fresh: Infinity },
  );
  const list = useServerData(keys.projectList, () => projects.list()).data;
  const [name, setName] = useState<string | null>(null);
  const write = useWrite();
  if (taskError && !task) return <p className="zx-error">{taskError}</p>;
  if (!task) return <p className="zx-muted">正在读取大纲任务…</p>;
  if (!taskEnded(task)) {
    return (
      <div className="zx-toolbar" data-testid="outline-progress">
        <span>正在生成大纲…</span>
        <span className="zx-muted">{shownStage(task)}</span>
        {typeof task.progress === "number" && task.progress > 0 && <progress max={100} value={task.progress} />}
      </div>
    );
  }
  if (!succeeded) {
    return (
      <div className="zx-story-failed">
        <p className="zx-error" role="alert" data-testid="outline-failure">
          大纲没有生成：{taskFailureWords(task)}
        </p>
        <button className="zx-button" onClick={onAgain}>
          修改后重新生成
        </button>
      </div>
    );
  }
  if (answer === null) {
    return answerError ? <p className="zx-error">{answerError}</p> : <p className="zx-muted">正在读取大纲…</p>;
  }
  const outline = outlineOfAnswer(answer.checked);
  if (!outline) {
    return (
      <div className="zx-story-failed">
        <p className="zx-error" role="alert" data-testid="outline-unreadable">
          {kAnswerUnreadable}
        </p>
        <button className="zx-button" onClick={onAgain}>
          修改后重新生成
        </button>
      </div>
    );
  }
  const made = list ? madeFromOutline(list, taskId) : null;
  const shownName = name ?? outline.title;
  const apply = () =>
    void write.run(async () => {
      const project = await makeProjectFromOutline(taskId, shownName, outline);
      navigate(`/projects/${encodeURIComponent(project.id)}`);
    }, [keys.projects, keys.storyOutlines]);
  return (
    <div className="zx-outline" role="region" aria-label="大纲预览">
      {made ? (
        <p className="zx-notice" data-testid="outline-made">
          项目「{made.project.name}」已按这份大纲创建，{outline.chapters.length} 章还没有导入。
        </p>
      ) : (
        <label className="zx-field">
          <span>项目名称</span>
          <input aria-label="大纲项目名称" value={shownName} onChange={(e) => setName(e.target.value)} />
        </label>
      )}
      <div className="zx-field">
        <span className="zx-muted">简介</span>
        <p className="zx-plain-text" data-testid="outline-synopsis">
          {outline.synopsis}
        </p>
      </div>
      <h3>章节（{outline.chapters.length}）</h3>
      <ol className="zx-outline-chapters">
        {outline.chapters.map((c, i) => (
          <li key={i} className="zx-outline-chapter">
            <div className="zx-outline-chapter-head">
              <strong>{c.title}</strong>
              <span className="zx-muted">{Array.from(c.content).length} 字</span>
            </div>
            <p className="zx-plain-text zx-outline-content">{c.content}</p>
          </li>
        ))}
      </ol>
      <div className="zx-toolbar">
        <button
          className="zx-button primary"
          disabled={write.pending || outline.chapters.length === 0 || (!made && !shownName.trim())}
          onClick={apply}
        >
          {made ? `导入 ${outline.chapters.length} 章` : `创建项目并导入 ${outline.chapters.length} 章`}
        </button>
        <button className="zx-button" disabled={write.pending} onClick={onAgain}>
          重新生成
        </button>
        {write.pending && <span className="zx-muted">正在创建项目…</span>}
        {write.error && (
          <span className="zx-error" role="alert">
            {write.error}
          </span>
        )}
      </div>
    </div>
  );
}

function OfferNotice({ offer, onOpen, onDismiss }: { offer: OutlineOffer; onOpen: () => void; onDismiss: () => void }) {
  const running = !taskEnded(offer.task);
  const text = running
    ? "上次的故事大纲还在生成。"
    : offer.made
      ? `项目「${offer.made.project.name}」已按故事大纲创建，章节还没有导入。`
      : "上次生成的故事大纲还没有创建项目。";
  return (
    <div className="zx-notice" role="status" data-testid="outline-offer" data-task-id={offer.task.id}>
      <span>{text}</span>
      <button className="zx-button small" onClick={onOpen}>
        {running ? "查看进度" : offer.made ? "导入章节" : "查看大纲"}
      </button>
      {!running && !offer.made && (
        <button className="zx-button small" onClick={onDismiss}>
          不用了
        </button>
      )}
    </div>
  );
}

export function FromStory({ open, onOpen, onClose }: { open: boolean; onOpen: () => void; onClose: () => void }) {
  const offers = useServerData(keys.storyOutlines, (signal) => outlineOffers(signal), {
    every: (d) => (d?.some((o) => !taskEnded(o.task)) ? 2000 : false),
  }).data;
  const [dismissed, setDismissed] = useState(dismissedResults);
  const [taskId, setTaskId] = useState("");
  const [request, setRequest] = useState<OutlineRequest>({ story: "", settings: kDefaultOutlineSettings });
  const offer = offers?.find((o) => !dismissed.has(o.task.id)) ?? null;
  const close = () => {
    onClose();
    setTaskId("");
    void refresh(keys.storyOutlines);
  };
  if (!open) {
    if (!offer) return null;
    return (
      <OfferNotice
        offer={offer}
        onOpen={() => {
          setTaskId(offer.task.id);
          setRequest(outlineRequestOf(offer.task));
          onOpen();
        }}
        onDismiss={() => {
          dismissResult(offer.task.id);
          setDismissed(dismissedResults());
          void refresh(keys.storyOutlines);
        }}
      />
    );
  }
  return (
    <section className="zx-card zx-story" role="region" aria-label="从故事创建">
      <div className="zx-toolbar">
        <h2>从故事创建项目</h2>
        <span className="zx-spacer" />
        <button className="zx-button small" onClick={close}>
          关闭
        </button>
      </div>
      {taskId ? (
        <OutlineResult key={taskId} taskId={taskId} onAgain={() => setTaskId("")} />
      ) : (
        <StoryForm request={request} setRequest={setRequest} onStarted={setTaskId} />
      )}
    </section>
  );
}
