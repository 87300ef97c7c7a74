import type { ReactNode } from "react";
import { matchPath, useRouter } from "../router";
import { ChapterView } from "./ChapterView";
import { ProjectList } from "./ProjectList";
import { ProjectView } from "./ProjectView";
import "./projects.css";

// The short-drama projects: "/projects" lists them, "/projects/:id" shows
// one with its chapters, characters and voices, "/projects/:id/chapters/
// :unitId" a chapter's text and storyboard. Each view is its own file; all
// of them read through `useServerData` and write through `useWrite`. Texts
// from the store (chapter text, shot plots, names) are always shown as text.
export default function ProjectsPage(): ReactNode {
  const { path } = useRouter();
  const chapter = matchPath("/projects/:id/chapters/:unitId", path);
  if (chapter) return <ChapterView key={path} projectId={chapter.id} unitId={chapter.unitId} />;
  const one = matchPath("/projects/:id", path);
  if (one) return <ProjectView key={one.id} id={one.id} />;
  return <ProjectList />;
}
