// Builds the front end into a folder of the build tree: the start page, one
// style sheet, the application script, the lazily loaded chart module and
// the logo.
//   node build.mjs <node_modules folder> <output folder>
import { createRequire } from "node:module";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const [modules, outDir] = process.argv.slice(2);
if (!modules || !outDir) {
  console.error("usage: node build.mjs <node_modules folder> <output folder>");
  process.exit(2);
}
const require = createRequire(path.join(path.resolve(modules), "noop.js"));
const esbuild = require("esbuild");

// Built beside the output and swapped in whole, so a failed build leaves the
// previous one intact.
const staging = outDir + ".staging";
fs.rmSync(staging, { recursive: true, force: true });
fs.mkdirSync(path.join(staging, "assets"), { recursive: true });

const result = await esbuild.build({
  absWorkingDir: here,
  entryPoints: { index: "src/index.jsx" },
  bundle: true,
  splitting: true,
  format: "esm",
  target: "es2020",
  minify: true,
  legalComments: "none",
  outdir: path.join(staging, "assets"),
  entryNames: "[name]-[hash]",
  chunkNames: "[name]-[hash]",
  assetNames: "[name]-[hash]",
  nodePaths: [path.resolve(modules)],
  jsx: "automatic",
  jsxImportSource: "preact",
  loader: { ".json": "json" },
  metafile: true,
  logLevel: "warning",
});

const outputs = Object.keys(result.metafile.outputs).map((p) => path.basename(p));
const pick = (re) => {
  const found = outputs.filter((n) => re.test(n));
  if (found.length !== 1) throw new Error(`expected one output matching ${re}, got ${found.join(", ") || "none"}`);
  return found[0];
};
const script = pick(/^index-[A-Za-z0-9_-]{8}\.js$/);
const style = pick(/^index-[A-Za-z0-9_-]{8}\.css$/);
pick(/^ScenarioChartView-[A-Za-z0-9_-]{8}\.js$/);
if (outputs.length !== 3) throw new Error(`unexpected bundle outputs: ${outputs.join(", ")}`);

const page = fs
  .readFileSync(path.join(here, "index.html"), "utf8")
  .replace("__APP_SCRIPT__", script)
  .replace("__APP_STYLE__", style);
fs.writeFileSync(path.join(staging, "index.html"), page);
fs.copyFileSync(path.join(here, "public", "zorvelaLogo.png"), path.join(staging, "zorvelaLogo.png"));

fs.rmSync(outDir, { recursive: true, force: true });
fs.renameSync(staging, outDir);
