// Loads one of the page's TypeScript modules into node for a unit test: esbuild bundles it (with
// everything it imports from web/src) into a single ES module, imported from memory.
import * as esbuild from "esbuild";
import path from "node:path";
import { fileURLToPath } from "node:url";

const web = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../web/src");

export async function loadPageModule(relative) {
  const result = await esbuild.build({
    entryPoints: [path.join(web, relative)],
    bundle: true,
    format: "esm",
    platform: "node",
    target: "node20",
    write: false,
    logLevel: "silent",
  });
  const code = result.outputFiles[0].text;
  return import(`data:text/javascript;base64,${Buffer.from(code).toString("base64")}`);
}
