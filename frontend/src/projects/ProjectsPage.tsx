import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { errorText, library, resourceFileUrl, resourceIdOf, type Asset } from "../api";
import { Link, matchPath, useLeaveGuard, useRouter } from "../router";
import {
  isStale,
  projects,
  type CharacterCard,
  type ProjectDetail,
  type ProjectSummary,
  type Shot,
  type ShotRevision,
  type Unit,
  type VoiceProfile,
} from "./projectApi";
import "./projects.css";

// The short-drama projects: "/projects" lists them, "/projects/:id" shows
// one with its chapters, characters and voices, "/projects/:id/chapters/
// :unitId" a chapter's text and storyboard. Texts from the store (chapter
// text, shot plots, names) are always shown as text.

// One write of a form: pending while it runs; a refusal because the record
// moved on keeps the form as typed and offers the newer version; any other
// refusal shows the route's text.
interface Write {
  pending: boolean;
  error: string;
  stale: boolean;
  run: (fn: () => Promise<unknown>) => Promise<boolean>;
  // Forgets the last refusal once the form has moved past it.
  clear: () => void;
}

function useWrite(): Write {
  const [pending, setPending] = useState(false);
  const [error, setError] = useState("");
  const [stale, setStale] = useState(false);
  const busy = useRef(false);
  const run = useCallback(async (fn: () => Promise<unknown>) => {
    if (busy.current) return false;
    busy.current = true;
    setPending(true);
    setError("");
    setStale(false);
    try {
      await fn();
      return true;
    } catch (e) {
      setStale(isStale(e));
      setError(errorText(e));
      return false;
    } finally {
      busy.current = false;
      setPending(false);
    }
  }, []);
  const clear = useCallback(() => {
    setError("");
    setStale(false);
  }, []);
  return { pending, error, stale, run, clear };
}

// The user's own text kept after a refused save loaded the newer version
// into the form: shown beside it until it is brought back or dropped.
function KeptDraft({
  label,
  texts,
  canRestore,
  onRestore,
  onDrop,
}: {
  label: string;
  texts: string[];
  canRestore: boolean;
  onRestore: () => void;
  onDrop: () => void;
}) {
  return (
    <div className="zx-banner" role="status" aria-label={label}>
      <span>已加载最新版本；你未保存的草稿仍保留着</span>
      {texts.map((t, i) => (
        <pre key={i} className="zx-plain-text" data-testid="kept-draft">
          {t}
        </pre>
      ))}
      <button className="zx-button" disabled={!canRestore} onClick={onRestore}>
        恢复我的草稿
      </button>
      <button className="zx-button" onClick={onDrop}>
        丢弃草稿
      </button>
    </div>
  );
}

function WriteStatus({ write, onReload }: { write: Write; onReload: () => void }) {
  if (!write.error) return null;
  return (
    <span className="zx-error" role="alert">
      {write.error}
      {write.stale && (
        <button className="zx-button small" onClick={onReload}>
          加载最新版本
        </button>
      )}
    </span>
  );
}

function ConfirmDelete({ label, onConfirm, disabled }: { label: string; onConfirm: () => void; disabled?: boolean }) {
  const [asking, setAsking] = useState(false);
  if (!asking) {
    return (
      <button className="zx-button small" disabled={disabled} onClick={() => setAsking(true)}>
        {label}
      </button>
    );
  }
  return (
    <>
      <button
        className="zx-button small"
        onClick={() => {
          setAsking(false);
          onConfirm();
        }}
      >
        确认删除
      </button>
      <button className="zx-button small" onClick={() => setAsking(false)}>
        取消
      </button>
    </>
  );
}

// ---- The list

function ProjectCard({ summary, onChanged }: { summary: ProjectSummary; onChanged: () => void }) {
  const { navigate } = useRouter();
  const write = useWrite();
  const p = summary.project;
  const archived = p.status === "archived";
  return (
    <li className="zx-card zx-project-card" data-project-id={p.id}>
      <Link to={`/projects/${encodeURIComponent(p.id)}`} className="zx-canvas-title">
        {p.name}
      </Link>
      {archived && <span className="zx-badge">已归档</span>}
      <span className="zx-muted" data-testid="project-counts">
        {summary.unitCount} 章（完成 {summary.completedUnitCount}）· {summary.zadavuCount} 个画布 · {summary.assetCount}{" "}
        个素材
      </span>
      <button
        className="zx-button small"
        disabled={write.pending}
        onClick={() =>
          void write.run(async () => {
            const copy = await projects.duplicate(p.id);
            onChanged();
            navigate(`/projects/${encodeURIComponent(copy.id)}`);
          })
        }
      >
        复制
      </button>
      <button
        className="zx-button small"
        disabled={write.pending}
        onClick={() =>
          void write.run(async () => {
            await projects.update(p.id, p.revision, { status: archived ? "active" : "archived" });
            onChanged();
          })
        }
      >
        {archived ? "恢复" : "归档"}
      </button>
      <ConfirmDelete
        label="删除"
        disabled={write.pending}
        onConfirm={() =>
          void write.run(async () => {
            await projects.remove(p.id);
            onChanged();
          })
        }
      />
      <WriteStatus write={write} onReload={onChanged} />
    </li>
  );
}

function ProjectList() {
  const { navigate } = useRouter();
  const [list, setList] = useState<ProjectSummary[] | null>(null);
  const [loadError, setLoadError] = useState("");
  const [name, setName] = useState("");
  const write = useWrite();
  const load = useCallback(() => {
    projects
      .list()
      .then((l) => {
        setList(l);
        setLoadError("");
      })
      .catch((e) => setLoadError(errorText(e)));
  }, []);
  useEffect(load, [load]);
  const create = () =>
    void write.run(async () => {
      const made = await projects.create(name.trim());
      setName("");
      navigate(`/projects/${encodeURIComponent(made.id)}`);
    });
  return (
    <div className="zx-page zx-projects">
      <div className="zx-toolbar">
        <h1>项目</h1>
        <input
          aria-label="项目名称"
          placeholder="新项目名称"
          value={name}
          onChange={(e) => setName(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") create();
          }}
        />
        <button className="zx-button primary" disabled={write.pending || !name.trim()} onClick={create}>
          新建项目
        </button>
        <WriteStatus write={write} onReload={load} />
      </div>
      {loadError && (
        <p className="zx-error" role="alert">
          {loadError}
        </p>
      )}
      {list === null && !loadError && <p className="zx-muted">正在加载…</p>}
      {list !== null && list.length === 0 && <p className="zx-muted zx-empty">还没有项目</p>}
      <ul className="zx-canvas-list">
        {list?.map((s) => <ProjectCard key={s.project.id} summary={s} onChanged={load} />)}
      </ul>
    </div>
  );
}

// ---- Chapters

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

function Chapters({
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
  const units = detail.units;
  const reorder = (ids: string[]) =>
    void write.run(async () => {
      await projects.reorderUnits(projectId, ids);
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
          <WriteStatus write={write} onReload={onChanged} />
        </div>
      </div>
    </section>
  );
}

// ---- Characters and voices

const kVoiceStatus: Record<string, string> = { ready: "已就绪", missing: "未设置", unavailable: "不可用" };
const kVisualStatus: Record<string, string> = { ready: "形象完整", partial: "形象不完整", missing: "未设置形象" };

function CharacterItem({
  projectId,
  title,
  assetId,
  card,
  voices,
  images,
  archived,
  onChanged,
}: {
  projectId: string;
  title: string;
  assetId: string;
  card: CharacterCard;
  voices: VoiceProfile[];
  images: { resourceId: string; title: string }[];
  archived: boolean;
  onChanged: () => void;
}) {
  const [voice, setVoice] = useState(card.voice?.profile.id ?? "");
  const [image, setImage] = useState("");
  const write = useWrite();
  const uploadSample = (file: File | undefined) => {
    if (!file) return;
    void write.run(async () => {
      const stored = await library.uploadFile(file);
      await projects.bindVoice(projectId, assetId, { sampleResourceId: stored.id });
      onChanged();
    });
  };
  return (
    <li className="zx-card zx-character" data-asset-id={assetId}>
      <div className="zx-character-head">
        <strong>{title}</strong>
        <span className="zx-badge" data-testid="visual-status">
          {kVisualStatus[card.visualStatus] ?? card.visualStatus}
        </span>
        <span className={`zx-badge ${card.voiceStatus}`} data-testid="voice-status">
          声音：{kVoiceStatus[card.voiceStatus] ?? card.voiceStatus}
        </span>
        {card.voice && <span className="zx-muted">{card.voice.profile.name}</span>}
      </div>
      <div className="zx-character-images">
        {card.representations.map((r) => (
          <img key={r.id} src={resourceFileUrl(r.resourceId)} alt={r.role} title={r.role} />
        ))}
      </div>
      <div className="zx-toolbar">
        <select aria-label={`${title} 的形象图片`} value={image} disabled={archived} onChange={(e) => setImage(e.target.value)}>
          <option value="">选择素材库图片</option>
          {images.map((i) => (
            <option key={i.resourceId} value={i.resourceId}>
              {i.title}
            </option>
          ))}
        </select>
        <button
          className="zx-button small"
          disabled={archived || write.pending || !image}
          onClick={() =>
            void write.run(async () => {
              await projects.setRepresentations(projectId, assetId, [{ role: "primary", resourceId: image }]);
              onChanged();
            })
          }
        >
          设为形象
        </button>
        <select aria-label={`${title} 的声音`} value={voice} disabled={archived} onChange={(e) => setVoice(e.target.value)}>
          <option value="">选择内置声音</option>
          {voices
            .filter((v) => v.provider !== "user_upload")
            .map((v) => (
              <option key={v.id} value={v.id}>
                {v.name}
              </option>
            ))}
        </select>
        <button
          className="zx-button small"
          disabled={archived || write.pending || !voice}
          onClick={() =>
            void write.run(async () => {
              await projects.bindVoice(projectId, assetId, { voiceProfileId: voice });
              onChanged();
            })
          }
        >
          绑定声音
        </button>
        <label className={`zx-button small${archived ? " disabled" : ""}`}>
          上传声音样本
          <input
            type="file"
            accept="audio/*"
            hidden
            disabled={archived}
            onChange={(e) => {
              uploadSample(e.target.files?.[0]);
              e.target.value = "";
            }}
          />
        </label>
        {card.voice && (
          <button
            className="zx-button small"
            disabled={archived || write.pending}
            onClick={() =>
              void write.run(async () => {
                await projects.unbindVoice(projectId, assetId);
                setVoice("");
                onChanged();
              })
            }
          >
            解除声音
          </button>
        )}
        <WriteStatus write={write} onReload={onChanged} />
      </div>
    </li>
  );
}

function Characters({
  detail,
  voices,
  archived,
  onChanged,
}: {
  detail: ProjectDetail;
  voices: VoiceProfile[];
  archived: boolean;
  onChanged: () => void;
}) {
  const projectId = detail.project.id;
  const [name, setName] = useState("");
  const [images, setImages] = useState<{ resourceId: string; title: string }[]>([]);
  const write = useWrite();
  useEffect(() => {
    let live = true;
    library
      .assets({})
      .then((list: Asset[]) => {
        if (!live) return;
        const ready: { resourceId: string; title: string }[] = [];
        for (const a of list) {
          const id = resourceIdOf(a.data?.storageKey);
          if (a.kind === "image" && id) ready.push({ resourceId: id, title: a.title });
        }
        setImages(ready);
      })
      .catch(() => {
        // Without the library the images are only not offered.
      });
    return () => {
      live = false;
    };
  }, []);
  const characters = detail.assets.filter((a) => a.category === "character" && a.character);
  const add = () =>
    void write.run(async () => {
      await projects.createCharacter(projectId, name.trim());
      setName("");
      onChanged();
    });
  return (
    <section className="zx-project-section" aria-label="角色">
      <h2>角色</h2>
      <ul className="zx-canvas-list">
        {characters.map((c) => (
          <CharacterItem
            key={c.id}
            projectId={projectId}
            assetId={c.id}
            title={c.title}
            card={c.character as CharacterCard}
            voices={voices}
            images={images}
            archived={archived}
            onChanged={onChanged}
          />
        ))}
      </ul>
      {characters.length === 0 && <p className="zx-muted">还没有角色</p>}
      <div className="zx-toolbar">
        <input
          aria-label="角色名称"
          placeholder="角色名称"
          value={name}
          disabled={archived}
          onChange={(e) => setName(e.target.value)}
        />
        <button className="zx-button primary" disabled={archived || write.pending || !name.trim()} onClick={add}>
          新建角色
        </button>
        <WriteStatus write={write} onReload={onChanged} />
      </div>
    </section>
  );
}

// The project's own materials (characters have their section): each
// output of a shot under that shot's name.
const kMediaWords: Record<string, string> = { image: "图片", video: "视频", audio: "音频", text: "文本" };

function Materials({ detail }: { detail: ProjectDetail }) {
  const materials = detail.assets.filter((a) => a.category !== "character");
  const shots = new Map(detail.shots.map((s) => [s.id, s]));
  return (
    <section className="zx-project-section" aria-label="项目素材">
      <h2>项目素材</h2>
      {materials.length === 0 && <p className="zx-muted">还没有素材</p>}
      <ul className="zx-canvas-list">
        {materials.map((a) => {
          const shot = a.shotId ? shots.get(a.shotId) : undefined;
          return (
            <li key={a.id} className="zx-card zx-project-asset" data-asset-id={a.id} data-shot-id={a.shotId ?? ""}>
              <strong data-testid="asset-title">{a.title}</strong>
              <span className="zx-muted">{kMediaWords[a.mediaType] ?? a.mediaType}</span>
              {a.shotId && (
                <span className="zx-muted" data-testid="asset-shot">
                  镜头：{shot ? shot.title : "已删除的镜头"}
                </span>
              )}
            </li>
          );
        })}
      </ul>
    </section>
  );
}

function Voices({ voices }: { voices: VoiceProfile[] }) {
  return (
    <section className="zx-project-section" aria-label="声音库">
      <h2>声音库</h2>
      <ul className="zx-voice-list">
        {voices.map((v) => (
          <li key={v.id} className="zx-card">
            <strong>{v.name}</strong>
            <span className="zx-muted">{v.provider === "user_upload" ? "上传样本" : "内置声音"}</span>
            <span className="zx-muted">{v.language}</span>
          </li>
        ))}
      </ul>
    </section>
  );
}

// ---- One project

function useProjectDetail(id: string) {
  const [detail, setDetail] = useState<ProjectDetail | null>(null);
  const [error, setError] = useState("");
  const latest = useRef(0);
  const load = useCallback(() => {
    const ticket = ++latest.current;
    projects
      .detail(id)
      .then((d) => {
        if (ticket !== latest.current) return;
        setDetail(d);
        setError("");
      })
      .catch((e) => {
        if (ticket === latest.current) setError(errorText(e));
      });
  }, [id]);
  useEffect(load, [load]);
  return { detail, error, load };
}

function ArchiveBar({ detail, onChanged }: { detail: ProjectDetail; onChanged: () => void }) {
  const write = useWrite();
  const p = detail.project;
  const archived = p.status === "archived";
  const toggle = () =>
    void write.run(async () => {
      await projects.update(p.id, p.revision, { status: archived ? "active" : "archived" });
      onChanged();
    });
  return (
    <>
      {archived && (
        <div className="zx-banner" role="status" data-testid="archived-banner">
          项目已归档：章节、分镜和角色只能查看，恢复项目后才能修改。
        </div>
      )}
      <div className="zx-toolbar">
        <button className="zx-button" disabled={write.pending} onClick={toggle}>
          {archived ? "恢复项目" : "归档项目"}
        </button>
        <WriteStatus write={write} onReload={onChanged} />
      </div>
    </>
  );
}

function ProjectView({ id }: { id: string }) {
  const { detail, error, load } = useProjectDetail(id);
  const [voices, setVoices] = useState<VoiceProfile[]>([]);
  const loadVoices = useCallback(() => {
    projects
      .voices()
      .then(setVoices)
      .catch(() => {
        // The list stays as it was; binding says why it cannot.
      });
  }, []);
  useEffect(loadVoices, [loadVoices]);
  const changed = useCallback(() => {
    load();
    loadVoices();
  }, [load, loadVoices]);
  if (error && !detail) {
    return (
      <div className="zx-page">
        <p className="zx-error" role="alert">
          {error}
        </p>
        <Link to="/projects">返回项目列表</Link>
      </div>
    );
  }
  if (!detail) return <p className="zx-muted zx-page">正在加载项目…</p>;
  const archived = detail.project.status === "archived";
  return (
    <div className="zx-page zx-projects">
      <div className="zx-toolbar">
        <Link to="/projects">项目</Link>
        <span className="zx-muted">/</span>
        <h1 data-testid="project-name">{detail.project.name}</h1>
      </div>
      <ArchiveBar detail={detail} onChanged={changed} />
      <Chapters detail={detail} archived={archived} onChanged={changed} />
      <Characters detail={detail} voices={voices} archived={archived} onChanged={changed} />
      <Materials detail={detail} />
      <Voices voices={voices} />
    </div>
  );
}

// ---- A chapter's storyboard

function ShotItem({
  projectId,
  shot,
  revision,
  archived,
  onChanged,
}: {
  projectId: string;
  shot: Shot;
  revision?: ShotRevision;
  archived: boolean;
  onChanged: () => void;
}) {
  const [revising, setRevising] = useState(false);
  const [plot, setPlot] = useState("");
  // The shot's current revision when the new version was begun: saving is
  // refused once another version was written since.
  const [base, setBase] = useState("");
  const [kept, setKept] = useState<string | null>(null);
  const write = useWrite();
  const shown = revision?.plotDescription ?? shot.description;
  const current = shot.currentRevisionId ?? "";
  const begin = (text: string) => {
    setPlot(text);
    setBase(current);
    setRevising(true);
  };
  // The newer version is shown and the draft kept beside it; it can be
  // brought back once the newer version has arrived.
  const loadLatest = () => {
    setKept(plot);
    setRevising(false);
    write.clear();
    onChanged();
  };
  return (
    <li className="zx-card zx-shot" data-shot-id={shot.id}>
      <div className="zx-shot-head">
        <strong>
          镜头 {shot.position + 1}：{shot.title}
        </strong>
        <span className="zx-badge" data-testid="shot-version">
          版本 {revision?.version ?? "-"}
        </span>
      </div>
      <p className="zx-plain-text" data-testid="shot-plot">
        {shown}
      </p>
      {kept !== null && (
        <KeptDraft
          label="镜头草稿"
          texts={[kept]}
          canRestore={!archived && current !== base}
          onRestore={() => {
            begin(kept);
            setKept(null);
          }}
          onDrop={() => setKept(null)}
        />
      )}
      {revising ? (
        <div className="zx-chapter-editor">
          <textarea aria-label="新版本剧情描述" rows={3} value={plot} onChange={(e) => setPlot(e.target.value)} />
          <div className="zx-toolbar">
            <button
              className="zx-button primary"
              disabled={write.pending}
              onClick={() =>
                void write.run(async () => {
                  await projects.reviseShot(projectId, shot.id, plot, base);
                  setRevising(false);
                  onChanged();
                })
              }
            >
              保存新版本
            </button>
            <button className="zx-button" onClick={() => setRevising(false)}>
              取消
            </button>
          </div>
        </div>
      ) : (
        <div className="zx-toolbar">
          <button className="zx-button small" disabled={archived} onClick={() => begin(shown)}>
            新版本
          </button>
          <ConfirmDelete
            label="删除镜头"
            disabled={archived || write.pending}
            onConfirm={() =>
              void write.run(async () => {
                await projects.deleteShot(projectId, shot.id);
                onChanged();
              })
            }
          />
        </div>
      )}
      <WriteStatus write={write} onReload={write.stale && revising ? loadLatest : onChanged} />
    </li>
  );
}

function ChapterView({ projectId, unitId }: { projectId: string; unitId: string }) {
  const [unit, setUnit] = useState<Unit | null>(null);
  const [shots, setShots] = useState<Shot[]>([]);
  const [revisions, setRevisions] = useState<ShotRevision[]>([]);
  const [archived, setArchived] = useState(false);
  const [projectName, setProjectName] = useState("");
  const [error, setError] = useState("");
  const [title, setTitle] = useState("");
  const [plot, setPlot] = useState("");
  const write = useWrite();
  const latest = useRef(0);
  const load = useCallback(() => {
    const ticket = ++latest.current;
    Promise.all([projects.unit(projectId, unitId), projects.workspace(projectId, unitId), projects.detail(projectId)])
      .then(([u, w, d]) => {
        if (ticket !== latest.current) return;
        setUnit(u);
        setShots(w.shots ?? []);
        setRevisions(w.shotRevisions ?? []);
        setArchived(d.project.status === "archived");
        setProjectName(d.project.name);
        setError("");
      })
      .catch((e) => {
        if (ticket === latest.current) setError(errorText(e));
      });
  }, [projectId, unitId]);
  useEffect(load, [load]);
  const add = () =>
    void write.run(async () => {
      await projects.createShot(projectId, unitId, title.trim(), plot);
      setTitle("");
      setPlot("");
      load();
    });
  if (error && !unit) {
    return (
      <div className="zx-page">
        <p className="zx-error" role="alert">
          {error}
        </p>
        <Link to={`/projects/${encodeURIComponent(projectId)}`}>返回项目</Link>
      </div>
    );
  }
  if (!unit) return <p className="zx-muted zx-page">正在加载章节…</p>;
  const byId = new Map(revisions.map((r) => [r.id, r]));
  const ordered = [...shots].sort((a, b) => a.position - b.position);
  return (
    <div className="zx-page zx-projects">
      <div className="zx-toolbar">
        <Link to="/projects">项目</Link>
        <span className="zx-muted">/</span>
        <Link to={`/projects/${encodeURIComponent(projectId)}`}>{projectName}</Link>
        <span className="zx-muted">/</span>
        <h1 data-testid="chapter-title">{unit.title}</h1>
        <span className="zx-muted" data-testid="word-count">
          {unit.wordCount} 字
        </span>
      </div>
      {archived && (
        <div className="zx-banner" role="status" data-testid="archived-banner">
          项目已归档：分镜只能查看。
        </div>
      )}
      <pre className="zx-plain-text zx-chapter-text" data-testid="chapter-text">
        {unit.sourceText}
      </pre>
      <section className="zx-project-section" aria-label="分镜">
        <h2>分镜</h2>
        <ul className="zx-canvas-list">
          {ordered.map((s) => (
            <ShotItem
              key={s.id}
              projectId={projectId}
              shot={s}
              revision={s.currentRevisionId ? byId.get(s.currentRevisionId) : undefined}
              archived={archived}
              onChanged={load}
            />
          ))}
        </ul>
        {ordered.length === 0 && <p className="zx-muted">还没有镜头</p>}
        <div className="zx-chapter-editor">
          <input
            aria-label="镜头标题"
            placeholder="镜头标题"
            value={title}
            disabled={archived}
            onChange={(e) => setTitle(e.target.value)}
          />
          <textarea
            aria-label="剧情描述"
            placeholder="剧情描述"
            rows={3}
            value={plot}
            disabled={archived}
            onChange={(e) => setPlot(e.target.value)}
          />
          <div className="zx-toolbar">
            <button className="zx-button primary" disabled={archived || write.pending || !title.trim()} onClick={add}>
              添加镜头
            </button>
            <WriteStatus write={write} onReload={load} />
          </div>
        </div>
      </section>
    </div>
  );
}

export default function ProjectsPage(): ReactNode {
  const { path } = useRouter();
  const chapter = matchPath("/projects/:id/chapters/:unitId", path);
  if (chapter) return <ChapterView key={path} projectId={chapter.id} unitId={chapter.unitId} />;
  const one = matchPath("/projects/:id", path);
  if (one) return <ProjectView key={one.id} id={one.id} />;
  return <ProjectList />;
}
