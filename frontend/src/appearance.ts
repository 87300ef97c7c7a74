import { api, type Schemas } from "./api";

// The workspace's public appearance: the active skin's tokens become CSS
// variables ("--zx-<token>") for light and dark, beside the brand.

export type SkinTokens = Schemas["SkinTokens"];

export type Appearance = Schemas["Appearance"];

export const kBuiltinBrand = "Zolvex";

export function defaultFooter(brand: string, year = new Date().getFullYear()): string {
  return `© ${year} ${brand}. 保留所有权利。`;
}

export function fallbackAppearance(): Appearance {
  return {
    brandName: kBuiltinBrand,
    logoUrl: "/logo.svg",
    darkLogoUrl: "/logo.svg",
    footerCopyright: defaultFooter(kBuiltinBrand),
    seoTitle: kBuiltinBrand,
  };
}

export async function loadAppearance(): Promise<Appearance> {
  const data = await api.get("/public/appearance");
  return data.appearance;
}

function kebab(name: string): string {
  return name.replace(/[A-Z]/g, (c) => "-" + c.toLowerCase());
}

// Component tokens are numbers of pixels except the motion durations.
function componentValue(name: string, value: string | number): string {
  if (typeof value !== "number") return String(value);
  if (name.startsWith("motion")) return `${value}ms`;
  if (name.endsWith("Weight")) return String(value);
  return `${value}px`;
}

const kSafeValue = /^[#(),.%\w\s-]*$/;

export function skinCss(tokens: SkinTokens): string {
  const block = (entries: [string, string][]) =>
    entries
      .filter(([, v]) => kSafeValue.test(v))
      .map(([k, v]) => `--zx-${kebab(k)}:${v};`)
      .join("");
  const components = Object.entries(tokens.components ?? {}).map(
    ([k, v]) => [k, componentValue(k, v)] as [string, string],
  );
  const light = block([...Object.entries(tokens.light ?? {}), ...components]);
  const dark = block(Object.entries(tokens.dark ?? {}));
  return `:root{${light}}@media (prefers-color-scheme: dark){:root{${dark}}}`;
}

export function applyAppearance(a: Appearance) {
  let style = document.getElementById("zx-appearance") as HTMLStyleElement | null;
  if (!style) {
    style = document.createElement("style");
    style.id = "zx-appearance";
    document.head.appendChild(style);
  }
  style.textContent = a.activeSkin ? skinCss(a.activeSkin.tokens) : "";
  document.title = a.seoTitle || a.brandName || kBuiltinBrand;
}
