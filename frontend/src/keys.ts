// The keys of what the page reads, one per record (or list of records).
// A view reads under its record's key; a write names the keys of the
// records it changes, and every mounted view under them reads again. A
// key is a path: refreshing ["project", id] refreshes every key that
// starts with it (its overview, chapters, receipts...).
export const keys = {
  // The brand, logo and skin the page is drawn with.
  appearance: ["appearance"] as const,

  // Canvases (the canvas routes' "project") and their folders.
  canvases: ["canvases"] as const,
  canvasList: ["canvases", "list"] as const,
  canvasFolders: ["canvases", "folders"] as const,
  canvas: (id: string) => ["canvas", id] as const,
  canvasHistory: (id: string) => ["canvas", id, "history"] as const,
  canvasTasks: (id: string) => ["canvas", id, "tasks"] as const,
  canvasLinks: (id: string) => ["canvas", id, "links"] as const,
  productionContext: (projectId: string, canvasId: string) => ["canvas", canvasId, "production", projectId] as const,
  creationRuns: (canvasId: string) => ["canvas", canvasId, "creation-runs"] as const,
  conversations: ["conversations"] as const,

  // Short-drama projects.
  projects: ["projects"] as const,
  projectList: ["projects", "list"] as const,
  projectFolders: ["projects", "folders"] as const,
  // Every project's own views (a canvas's title shows on its project's page).
  projectRecords: ["project"] as const,
  project: (id: string) => ["project", id] as const,
  voices: ["voices"] as const,

  // The library and its media.
  library: ["library"] as const,
  libraryFolders: ["library", "folders"] as const,
  // One page of the library under the route's query (search, filters, folder).
  libraryPage: (query: object) => ["library", "page", query] as const,
  // One asset of the library (its title, as a result node shows it).
  libraryAsset: (assetId: string) => ["library", "asset", assetId] as const,
  // The projects a library asset is in.
  assetProjects: (assetId: string) => ["library", "projects-of", assetId] as const,

  // The user's Eagle library beside ours.
  eagle: ["eagle"] as const,

  // The official compute account and what its media tools offer now.
  connection: ["connection"] as const,
  upscaleCapabilities: ["media-tools", "upscale"] as const,
  eraseCapabilities: ["media-tools", "erase"] as const,

  tasks: ["tasks"] as const,
  task: (id: string) => ["tasks", "one", id] as const,
  // Story outlines and skill drafts found again, not yet made into their
  // project or skill.
  storyOutlines: ["tasks", "story-outlines"] as const,
  skillDrafts: ["tasks", "skill-drafts"] as const,
  workflows: ["workflows"] as const,
  // Skills of the library (any write to one changes its lists too) and the
  // market's answers.
  skills: ["skills"] as const,
  skillList: (q: object) => ["skills", "list", q] as const,
  skill: (id: string) => ["skills", "one", id] as const,
  installedMarketSkill: (marketSkillId: string) => ["skills", "installed", marketSkillId] as const,
  marketSearch: (q: string, page: number) => ["market", "search", q, page] as const,
  marketRelease: (skillId: string, releaseId: string) => ["market", "release", skillId, releaseId] as const,
  marketAccount: ["market", "account"] as const,
  publicSkills: (q: string) => ["market", "public", q] as const,
  publishPlans: ["market", "plans"] as const,
  agents: ["agents"] as const,
  // Plugins: every write to one changes the installed list, the updates
  // and the market's "已安装" marks.
  plugins: ["plugins"] as const,
  pluginList: ["plugins", "list"] as const,
  pluginUpdates: ["plugins", "updates"] as const,
  assistant: ["assistant"] as const,
  settings: (area: string) => ["settings", area] as const,
  // The provider configuration and the routes the router made of it.
  modelConfig: ["settings", "model-config"] as const,
  modelRoutes: ["settings", "model-routes"] as const,
};
