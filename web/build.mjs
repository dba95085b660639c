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

// Browsers ask for /favicon.ico by themselves: it is the app's mark, the 256-pixel PNG as the one
// image of an icon file (the format carries a PNG image as it is).
const mark = await readFile(path.join(here, "src/assets/mark.png"));
if (mark.readUInt32BE(16) !== 256 || mark.readUInt32BE(20) !== 256) throw new Error("mark.png is not 256 x 256 pixels");
const icon = Buffer.alloc(22);
icon.writeUInt16LE(1, 2); // an icon, not a cursor
icon.writeUInt16LE(1, 4); // one image
// Width and height 0 mean 256; no palette.
icon.writeUInt16LE(1, 10); // colour planes
icon.writeUInt16LE(32, 12); // bits per pixel
icon.writeUInt32LE(mark.length, 14);
icon.writeUInt32LE(icon.length, 18); // where the image starts
await writeFile(path.join(out, "favicon.ico"), Buffer.concat([icon, mark]));
