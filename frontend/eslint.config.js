// The front end's lint, run by `npm run build` before the bundle is made:
// the TypeScript rules and React's rules of hooks (hooks called in the
// same order on every render, effect and callback dependencies complete).
// Any report fails the build.
import js from "@eslint/js";
import reactHooks from "eslint-plugin-react-hooks";
import tseslint from "typescript-eslint";

export default tseslint.config(
  { ignores: ["dist/", "node_modules/"] },
  {
    files: ["src/**/*.{ts,tsx}", "vite.config.ts"],
    extends: [js.configs.recommended, ...tseslint.configs.recommended],
    plugins: { "react-hooks": reactHooks },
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
    },
  },
  { files: ["src/apiClient.ts"], rules: { "no-restricted-syntax": "off" } },
);
