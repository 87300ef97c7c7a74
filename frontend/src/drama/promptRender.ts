// A prompt operation's template rendered in the page, as the server
// compiles it: the active template (or, while none is active, the built-in
// text the settings row serves), the user's customisation (appended under
// the marker, or written instead), then each declared placeholder filled
// with its trimmed value in declaration order over the text made so far.
// Only for the text operations without a protected context: the executor
// never compiles a video task, so the clip's prompt is rendered here; the
// JSON operations are always compiled by the server. Pure functions.
export const kCustomizationMarker = "\n\n【用户个性化创作要求】\n";

// A row of GET "/settings/prompt-templates", as much of it as rendering
// reads.
export interface TemplatePreference {
  definition: {
    operation: string;
    label?: string;
    outputType?: string;
    variables?: { label: string; placeholder: string }[];
    outputContract?: string;
  };
  template: { id?: string; content?: string; version?: number } | null;
  customization?: { mode?: string; content?: string };
  outdated?: boolean;
  defaultContent?: string;
}

// The template with the user's customisation, before the placeholders.
export function templateText(p: TemplatePreference): string {
  const base = p.template ? (p.template.content ?? "") : (p.defaultContent ?? "");
  const mode = p.customization?.mode ?? "";
  const own = p.customization?.content ?? "";
  if (mode === "append") return base + kCustomizationMarker + own;
  if (mode === "rewrite") return own;
  return base;
}

function replaceAll(text: string, find: string, by: string): string {
  return find === "" ? text : text.split(find).join(by);
}

// The text without the sections of `placeholder`: a "【…】" heading line
// followed by a line holding only the placeholder, with the blank lines
// after them. Where the placeholder stands inside other words it stays.
function withoutSection(text: string, placeholder: string): string {
  const lines = text.split("\n");
  const out: string[] = [];
  for (let i = 0; i < lines.length; i++) {
    if (/^【[^】]*】$/.test(lines[i].trim()) && lines[i + 1]?.trim() === placeholder) {
      i += 1;
      while (i + 1 < lines.length && lines[i + 1].trim() === "") i += 1;
      continue;
    }
    out.push(lines[i]);
  }
  return out.join("\n");
}

// `dropEmpty`: variables whose section the text leaves out, heading and
// all, when their value is empty (a look the project has none of), where
// an empty heading would only say that nothing is known.
export function renderPromptTemplate(p: TemplatePreference, variables: Record<string, string>, dropEmpty: readonly string[] = []): string {
  let out = templateText(p);
  for (const v of p.definition.variables ?? []) {
    const key = v.placeholder.replace(/^\{\{/, "").replace(/\}\}$/, "");
    if (dropEmpty.includes(key) && (variables[key] ?? "").trim() === "") out = withoutSection(out, v.placeholder);
  }
  for (const v of p.definition.variables ?? []) {
    const key = v.placeholder.replace(/^\{\{/, "").replace(/\}\}$/, "");
    out = replaceAll(out, v.placeholder, (variables[key] ?? "").trim());
  }
  return out.trim();
}

// The row of an operation among the settings rows.
export function preferenceOf(rows: TemplatePreference[], operation: string): TemplatePreference | null {
  return rows.find((r) => r.definition.operation === operation) ?? null;
}

