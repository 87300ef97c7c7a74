// The page's API types against the description they are generated from:
// the kept file must be what the generator writes for the document now,
// and a description changed under it must read as not current.
import assert from "node:assert/strict";
import fs from "node:fs";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import { apiTypes } from "../scripts/api-types.mjs";

const documentUrl = new URL("../../src/app/handler/openapi.yaml", import.meta.url);
const kept = fs.readFileSync(fileURLToPath(new URL("../src/apiSchema.ts", import.meta.url)), "utf8");

test("the kept types are the ones the description gives", async () => {
  assert.equal(await apiTypes(documentUrl), kept, "run `npm run gen:api` in frontend/");
});

test("a route's answer changed in the description no longer matches the kept types", async () => {
  const text = fs.readFileSync(fileURLToPath(documentUrl), "utf8");
  const changed = text.replace(/(\n {4}AssetFolder:\n(?: {6}.*\n)*? {6}properties: \{id: \{type: string\}, name: \{type: )string/, "$1integer");
  assert.notEqual(changed, text, "the planted change must apply");
  const types = await apiTypes(changed);
  assert.notEqual(types, kept);
  assert.match(types, /AssetFolder: \{\n\s+id: string;\n\s+name: number;/);
});
