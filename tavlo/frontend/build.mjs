// Builds the web interface with esbuild.
//   node build.mjs web <dist> <manifest>: the desktop entry, the embedding demonstration entry and the
//     common library (content-hashed, minified ES modules; the page runtime module and xterm.js are
//     lazy chunks), "index.html" and "embed-demo.html" written with the hashed names, "icon.svg"; <manifest> lists the files of <dist>, one a line, and is
//     rewritten only when that list or a file changed.
//   node build.mjs tests <outdir>: the node tests and the page tests bundled for node (node 20 runs no
//     TypeScript).
import * as esbuild from "esbuild";
import { createHash } from "node:crypto";
import * as fs from "node:fs";
import * as path from "node:path";
import { fileURLToPath } from "node:url";
import { squeezeCssTemplates } from "./css-templates.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const [mode, out, manifest] = process.argv.slice(2);
if (!["web", "tests"].includes(mode) || !out || (mode === "web" && !manifest)) {
  console.error("usage: node build.mjs web <dist> <manifest> | tests <outdir>");
  process.exit(2);
}

function listFiles(dir, base = dir) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const p = path.join(dir, e.name);
    return e.isDirectory() ? listFiles(p, base) : [path.relative(base, p)];
  });
}

function writeIfChanged(file, text) {
  if (fs.existsSync(file) && fs.readFileSync(file, "utf8") === text) return;
  fs.writeFileSync(file, text);
}

const indexHtml = (entry, lib) => `<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>tavlo</title>
<link rel="icon" type="image/svg+xml" href="./icon.svg">
<style>html,body{margin:0;padding:0;height:100%;background:#17181d;overflow:hidden}</style>
<link rel="modulepreload" href="./${lib}">
<script type="module" src="./${entry}"></script>
</head>
<body></body>
</html>
`;

// The embedding demonstration page: a host page with its own top bar and a row for the shell.
const demoHtml = (entry, lib) => `<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>tavlo-ui 嵌入演示</title>
<link rel="icon" type="image/svg+xml" href="./icon.svg">
<style>
html,body{margin:0;padding:0;height:100%}
body{background:#0f1014;color:#d7dae0;min-height:100vh;display:flex;flex-direction:column;font-family:system-ui,"Noto Sans CJK SC","WenQuanYi Micro Hei",sans-serif}
#host-bar{height:46px;flex:none;display:flex;align-items:center;gap:14px;padding:0 16px;background:#1b1c22;border-bottom:1px solid #2a2d36}
#host-bar .brand{font-weight:600;font-size:14px;white-space:nowrap}
#host-bar .brand span{color:#4c8dff}
#host-note{font-size:12px;color:#6b7080;flex:1;overflow:hidden;text-overflow:ellipsis;white-space:nowrap}
#host-bar button{font:inherit;font-size:12px;color:#d7dae0;background:#262a33;border:1px solid #2a2d36;border-radius:6px;padding:4px 10px;cursor:pointer}
#host-shell{flex:1;min-height:0;display:flex}
#host-shell>tavlo-app-shell{flex:1;min-width:0;display:block;height:100%}
#host-shell>tavlo-session-list{width:250px;flex:none}
#host-shell .free-col{flex:1;min-width:0;display:flex;flex-direction:column}
#host-shell .free-col>tavlo-chat{flex:1;min-height:0}
#host-shell .free-col>tavlo-console{height:170px;flex:none}
body.mobile-demo #host-shell{background:#06070a;align-items:center;justify-content:center;padding:16px;box-sizing:border-box}
body.mobile-demo .phone{width:100%;max-width:420px;height:100%;max-height:920px;display:flex;border:1px solid #2a2d36;border-radius:22px;overflow:hidden;box-shadow:0 20px 60px rgba(0,0,0,.55);background:#17181d}
body.mobile-demo .phone>tavlo-chat{flex:1;min-width:0}
</style>
<link rel="modulepreload" href="./${lib}">
<script type="module" src="./${entry}"></script>
</head>
<body>
<div id="host-bar"><div class="brand">三方应用 <span>Console</span></div><div id="host-note">本页演示另一个站点如何嵌入 tavlo 界面:宿主保留自己的顶栏与品牌,在 scope "demo" 中托管 &lt;tavlo-app-shell&gt;,并通过注册表与宿主设置定制它。</div></div>
<div id="host-shell"><tavlo-app-shell scope="demo" panels="sessions,chat,sidebar,console"></tavlo-app-shell></div>
</body>
</html>
`;

// The components' style sheets squeezed as they are read (see css-templates.mjs).
const squeezeStyles = {
  name: "squeeze-css-templates",
  setup(b) {
    b.onLoad({ filter: /[\\/]src[\\/].*\.ts$/ }, async (args) => ({
      contents: squeezeCssTemplates(await fs.promises.readFile(args.path, "utf8")),
      loader: "ts",
    }));
  },
};

const common = {
  absWorkingDir: here,
  plugins: [squeezeStyles],
  bundle: true,
  format: "esm",
  minify: true,
  target: ["es2020", "safari15"],
  loader: { ".css": "text", ".md": "text" },
  entryNames: "assets/[name]-[hash]",
  chunkNames: "assets/[name]-[hash]",
  metafile: true,
  legalComments: "none",
  logLevel: "warning",
};

function outputOf(result, dir, src) {
  const hit = Object.entries(result.metafile.outputs).find(([, o]) => o.entryPoint === src);
  if (!hit) throw new Error(`no output for ${src}`);
  return path.relative(dir, path.resolve(here, hit[0])).split(path.sep).join("/");
}

// The common library first (with its lazy chunks: the page runtime module, xterm.js); then each
// page entry, which imports the library's built file instead of bundling it again.
async function buildWeb() {
  const tmp = out + ".tmp";
  fs.rmSync(tmp, { recursive: true, force: true });
  const libSrc = "src/lib/index.ts";
  const lib = outputOf(
    await esbuild.build({ ...common, entryPoints: { lib: libSrc }, splitting: true, outdir: tmp }),
    tmp,
    libSrc,
  );
  const libModule = path.resolve(here, libSrc);
  const useBuiltLib = {
    name: "built-lib",
    setup(b) {
      b.onResolve({ filter: /\/lib\/index$/ }, (args) =>
        path.resolve(args.resolveDir, args.path) + ".ts" === libModule ? { path: "./" + path.basename(lib), external: true } : undefined,
      );
    },
  };
  const desktopSrc = "src/desktop/main.ts";
  const desktop = outputOf(
    await esbuild.build({ ...common, entryPoints: { desktop: desktopSrc }, plugins: [useBuiltLib, squeezeStyles], outdir: tmp }),
    tmp,
    desktopSrc,
  );
  fs.writeFileSync(path.join(tmp, "index.html"), indexHtml(desktop, lib));
  const demoSrc = "src/demo/main.ts";
  const demo = outputOf(
    await esbuild.build({ ...common, entryPoints: { "embed-demo": demoSrc }, plugins: [useBuiltLib, squeezeStyles], outdir: tmp }),
    tmp,
    demoSrc,
  );
  fs.writeFileSync(path.join(tmp, "embed-demo.html"), demoHtml(demo, lib));
  fs.copyFileSync(path.join(here, "public/icon.svg"), path.join(tmp, "icon.svg"));
  fs.rmSync(out, { recursive: true, force: true });
  fs.renameSync(tmp, out);
  const files = listFiles(out).map((f) => f.split(path.sep).join("/")).sort();
  const digest = createHash("sha256");
  for (const f of files) digest.update(f + "\0").update(fs.readFileSync(path.join(out, f)));
  writeIfChanged(manifest, files.join("\n") + "\n" + `# ${digest.digest("hex")}\n`);
}

// The node tests of the web interface (tests/) and the page tests of tavlo (../tests/web), each
// to <outdir>/<folder under tavlo>/<name>.test.mjs.
async function buildTests() {
  const entries = [];
  for (const dir of ["tests", "../tests/web"]) {
    for (const f of fs.readdirSync(path.join(here, dir))) if (f.endsWith(".test.ts")) entries.push(`${dir}/${f}`);
  }
  await esbuild.build({
    absWorkingDir: here,
    entryPoints: entries,
    outbase: "..",
    bundle: true,
    platform: "node",
    format: "esm",
    target: "node20",
    loader: { ".css": "text", ".md": "text" },
    external: ["playwright-core"],
    outdir: out,
    outExtension: { ".js": ".mjs" },
    logLevel: "warning",
  });
}

await (mode === "web" ? buildWeb() : buildTests());
