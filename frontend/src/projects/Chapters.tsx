import { useEffect, useState } from "react";
import { Link, useLeaveGuard } from "../router";
import { useWrite } from "../serverData";
import { ConfirmDelete, KeptDraft, useSentRevision, WriteStatus } from "./common";
import { projects, type ProjectDetail, type Unit } from "./projectApi";

// A project's chapters: added, imported from text files, reordered by
// dragging or by buttons, edited against the project revision read.

function ChapterEditor({
  projectId,
  unit,
  revision,
  onSaved,
  onCancel,
  onReload,
}: {
  projectId: string;
  unit: Unit;
  // The project revision the page read before it opened the chapter.
  revision: number;
  onSaved: () => void;
  onCancel: () => void;
  onReload: () => void;
}) {
  const [title, setTitle] = useState(unit.title);
  const [text, setText] = useState<string | null>(null);
  // The project revision the text in the form was read at: a save from it
  // is refused once anything else wrote the project.
  const [base, setBase] = useState(revision);
  const [kept, setKept] = useState<{ title: string; text: string } | null>(null);
  const [loading, setLoading] = useState(false);
  const write = useWrite();
  useLeaveGuard(kept !== null || write.stale);
  useEffect(() => {
    let live = true;
    projects
      .unit(projectId, unit.id)
      .then((u) => {
        if (live) setText((t) => (t === null ? u.sourceText : t));
      })
      .catch(() => {
        if (live) setText((t) => (t === null ? "" : t));
      });
    return () => {
      live = false;
    };
  }, [projectId, unit.id]);
  const save = () =>
    void write.run(async () => {
      const change: { title: string; sourceText?: string } = { title: title.trim() };
      if (text !== null) change.sourceText = text;
      await projects.updateUnit(projectId, unit.id, base, change);
      setKept(null);
      onSaved();
    });
  // The newer version goes into the form and the user's draft beside it.
  // The revision is read before the text, so the text is never older than
  // the revision a later save is checked against.
  const loadLatest = () => {
    if (loading) return;
    setLoading(true);
    const draft = { title, text: text ?? "" };
    projects
      .core(projectId)
      .then(async (p) => {
        const u = await projects.unit(projectId, unit.id);
        setKept(draft);
        setBase(p.revision);
        setTitle(u.title);
        setText(u.sourceText);
        write.clear();
        onReload();
      })
      .catch(() => {
        // The refusal stays on show and the button can be pressed again.
      })
      .finally(() => setLoading(false));
  };
  return (
    <div className="zx-chapter-editor">
      <input aria-label="章节标题" value={title} onChange={(e) => setTitle(e.target.value)} />
      <textarea
        aria-label="章节正文"
        rows={6}
        value={text ?? ""}
        disabled={text === null}
        onChange={(e) => setText(e.target.value)}
      />
      {kept && (
        <KeptDraft
          label="章节草稿"
          texts={[kept.title, kept.text]}
          canRestore
          onRestore={() => {
            setTitle(kept.title);
            setText(kept.text);
            setKept(null);
          }}
          onDrop={() => setKept(null)}
        />
      )}
      <div className="zx-toolbar">
        <button className="zx-button primary" disabled={write.pending || text === null} onClick={save}>
          保存
        </button>
        <button className="zx-button" onClick={onCancel}>
          取消
        </button>
        <WriteStatus write={write} onReload={write.stale ? loadLatest : onReload} />
      </div>
    </div>
  );
}

export function Chapters({
  detail,
  archived,
  onChanged,
}: {
  detail: ProjectDetail;
  archived: boolean;
  onChanged: () => void;
}) {
  const projectId = detail.project.id;
  const [editing, setEditing] = useState("");
  const [title, setTitle] = useState("");
  const [text, setText] = useState("");
  const [dragged, setDragged] = useState("");
  const write = useWrite();
  const sent = useSentRevision(detail.project.revision);
  const units = detail.units;
  const reorder = (ids: string[]) =>
    void write.run(async () => {
      sent.send();
      await projects.reorderUnits(projectId, ids, detail.project.revision);
      onChanged();
    });
  const move = (from: string, to: string) => {
    const ids = units.map((u) => u.id);
    const a = ids.indexOf(from);
    const b = ids.indexOf(to);
    if (a < 0 || b < 0 || a === b) return;
    ids.splice(a, 1);
    ids.splice(b, 0, from);
    reorder(ids);
  };
  const add = () =>
    void write.run(async () => {
      await projects.createUnit(projectId, title.trim(), text);
      setTitle("");
      setText("");
      onChanged();
    });
  const importFiles = (files: FileList | null) => {
    if (!files || files.length === 0) return;
    const list = Array.from(files);
    void write.run(async () => {
      const units = await Promise.all(
        list.map(async (f) => ({ title: f.name.replace(/\.[^.]+$/, ""), sourceText: await f.text() })),
      );
      await projects.importUnits(projectId, units);
      onChanged();
    });
  };
  return (
    <section className="zx-project-section" aria-label="章节">
      <h2>章节</h2>
      <ol className="zx-chapter-list">
        {units.map((u, i) => (
          <li
            key={u.id}
            className="zx-card zx-chapter"
            data-unit-id={u.id}
            draggable={!archived && editing === ""}
            onDragStart={(e) => {
              setDragged(u.id);
              e.dataTransfer.effectAllowed = "move";
              e.dataTransfer.setData("text/plain", u.id);
            }}
            onDragOver={(e) => {
              if (dragged) e.preventDefault();
            }}
            onDrop={(e) => {
              e.preventDefault();
              const from = dragged || e.dataTransfer.getData("text/plain");
              setDragged("");
              if (from) move(from, u.id);
            }}
            onDragEnd={() => setDragged("")}
          >
            {editing === u.id ? (
              <ChapterEditor
                projectId={projectId}
                unit={u}
                revision={detail.project.revision}
                onCancel={() => setEditing("")}
                onReload={onChanged}
                onSaved={() => {
                  setEditing("");
                  onChanged();
                }}
              />
            ) : (
              <>
                <Link
                  to={`/projects/${encodeURIComponent(projectId)}/chapters/${encodeURIComponent(u.id)}`}
                  className="zx-canvas-title"
                >
                  {u.title}
                </Link>
                <span className="zx-muted" data-testid="word-count">
                  {u.wordCount} 字
                </span>
                <button
                  className="zx-button small"
                  disabled={archived || write.pending || i === 0}
                  onClick={() => move(u.id, units[i - 1].id)}
                >
                  上移
                </button>
                <button
                  className="zx-button small"
                  disabled={archived || write.pending || i === units.length - 1}
                  onClick={() => move(u.id, units[i + 1].id)}
                >
                  下移
                </button>
                <button className="zx-button small" disabled={archived} onClick={() => setEditing(u.id)}>
                  编辑
                </button>
                <ConfirmDelete
                  label="删除"
                  disabled={archived || write.pending}
                  onConfirm={() =>
                    void write.run(async () => {
                      await projects.deleteUnit(projectId, u.id);
                      onChanged();
                    })
                  }
                />
              </>
            )}
          </li>
        ))}
      </ol>
      {units.length === 0 && <p className="zx-muted">还没有章节</p>}
      <div className="zx-chapter-editor">
        <input
          aria-label="新章节标题"
          placeholder="章节标题"
          value={title}
          disabled={archived}
          onChange={(e) => setTitle(e.target.value)}
        />
        <textarea
          aria-label="新章节正文"
          placeholder="章节正文"
          rows={4}
          value={text}
          disabled={archived}
          onChange={(e) => setText(e.target.value)}
        />
        <div className="zx-toolbar">
          <button className="zx-button primary" disabled={archived || write.pending || !title.trim()} onClick={add}>
            添加章节
          </button>
          <label className={`zx-button${archived ? " disabled" : ""}`}>
            导入章节
            <input
              type="file"
              accept=".txt,.md,text/plain"
              multiple
              hidden
              disabled={archived}
              onChange={(e) => {
                importFiles(e.target.files);
                e.target.value = "";
              }}
            />
          </label>
          <WriteStatus write={write} onReload={onChanged} reloaded={sent.reloaded} />
        </div>
      </div>
    </section>
  );
}
