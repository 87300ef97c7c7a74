// Writes src/apiSchema.ts, the page's types of the local API, from the
// published description of its routes (src/app/handler/openapi.yaml), or
// with --check says whether the file is current. The types are kept in
// the tree, so a build does not generate them; the check runs in CI.
import fs from "node:fs";
import { fileURLToPath } from "node:url";
import openapiTS, { astToString } from "openapi-typescript";
import ts from "typescript";

const kHeader =
  "// Generated from src/app/handler/openapi.yaml by `npm run gen:api`; do not edit.\n" +
  "// Any JSON value: what a schema leaves open (a canvas node, a capability\n" +
  "// document) is this rather than unknown.\n" +
  "export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };\n";

const kOpenKeys = new Set(["description", "example", "nullable", "title"]);

// `document` is the file's URL, or a description's own text.
export async function apiTypes(document) {
  const ast = await openapiTS(document, {
    // A schema that says nothing of its value is any JSON value.
    transform(schema) {
      if (schema && typeof schema === "object" && Object.keys(schema).every((k) => kOpenKeys.has(k))) {
        return ts.factory.createTypeReferenceNode("Json");
      }
      return undefined;
    },
  });
  // A map or list the description leaves open holds JSON values too; the
  // generator writes unknown for those without asking the transform.
  return (
    kHeader +
    astToString(ast).replaceAll("[key: string]: unknown;", "[key: string]: Json;").replaceAll(": unknown[];", ": Json[];")
  );
}

const documentUrl = new URL("../../src/app/handler/openapi.yaml", import.meta.url);
const target = fileURLToPath(new URL("../src/apiSchema.ts", import.meta.url));

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const text = await apiTypes(documentUrl);
  if (process.argv.includes("--check")) {
    const kept = fs.existsSync(target) ? fs.readFileSync(target, "utf8") : "";
    if (kept !== text) {
      console.error("frontend/src/apiSchema.ts is not current with openapi.yaml: run `npm run gen:api` in frontend/");
      process.exit(1);
    }
  } else {
    fs.writeFileSync(target, text);
  }
}
