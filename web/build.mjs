// Bundles the page into <out>/index.html and <out>/assets/index-<digest>.{js,css}.
// Usage: node web/build.mjs <out folder>
import * as esbuild from "esbuild";
import { mkdir, readFile, rm, writeFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const out = path.resolve(process.argv[2] ?? path.join(here, "dist"));

await rm(out, { recursive: true, force: true });
await mkdir(path.join(out, "assets"), { recursive: true });

const result = await esbuild.build({
  entryPoints: [path.join(here, "src/main.tsx")],
  bundle: true,
  format: "esm",
  target: ["es2022"],
  minify: true,
  sourcemap: false,
  outdir: path.join(out, "assets"),
  entryNames: "index-[hash]",
  assetNames: "[name]-[hash]",
  // Files the script and style sheet refer to (fonts, marks) are addressed from the site root,
  // which both doors serve the bundle under.
  publicPath: "/assets",
  loader: { ".ttf": "file", ".woff2": "file", ".png": "file", ".svg": "file" },
  metafile: true,
  logLevel: "warning",
});

const outputs = Object.keys(result.metafile.outputs).map((p) => path.basename(p));
const script = outputs.find((f) => f.startsWith("index-") && f.endsWith(".js"));
const style = outputs.find((f) => f.startsWith("index-") && f.endsWith(".css"));
if (!script || !style) throw new Error(`the bundle lacks its script or style sheet: ${outputs.join(", ")}`);

const template = await readFile(path.join(here, "index.html"), "utf8");
await writeFile(path.join(out, "index.html"), template.replace("{{SCRIPT}}", script).replace("{{STYLE}}", style));
