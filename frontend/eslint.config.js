// The front end's lint, run by `npm run build` before the bundle is made:
// the TypeScript rules, React's rules of hooks (hooks called in the same
// order on every render, effect and callback dependencies complete) and no
// circle of imports among the page's own files, types included: a module
// that reaches itself again through its imports is evaluated half made,
// and the circle hides which file a shared shape belongs to. Any report
// fails the build.
import js from "@eslint/js";
import importX, { createNodeResolver } from "eslint-plugin-import-x";
import reactHooks from "eslint-plugin-react-hooks";
import tseslint from "typescript-eslint";

export default tseslint.config(
  { ignores: ["dist/", "node_modules/"] },
  {
    files: ["src/**/*.{ts,tsx}", "vite.config.ts"],
    extends: [js.configs.recommended, ...tseslint.configs.recommended],
    plugins: { "react-hooks": reactHooks, "import-x": importX },
    settings: {
      "import-x/extensions": [".ts", ".tsx", ".js"],
      "import-x/parsers": { "@typescript-eslint/parser": [".ts", ".tsx"] },
      "import-x/resolver-next": [createNodeResolver({ extensions: [".ts", ".tsx", ".js"] })],
    },
    rules: {
      ...reactHooks.configs.recommended.rules,
      "react-hooks/exhaustive-deps": "error",
      // A leading underscore marks what is left out on purpose.
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_", varsIgnorePattern: "^_" }],
      // Routes are named as the API document names them, through the typed
      // client, so a route the document lacks does not compile.
      "no-restricted-syntax": [
        "error",
        { selector: "Literal[value=/^\\/api\\//]", message: "Call the route through the client of apiClient.ts." },
        { selector: "TemplateElement[value.raw=/^\\/api\\//]", message: "Call the route through the client of apiClient.ts." },
      ],
      "import-x/no-cycle": ["error", { ignoreExternal: true, includeTypes: true }],
    },
  },
  { files: ["src/apiClient.ts"], rules: { "no-restricted-syntax": "off" } },
);
