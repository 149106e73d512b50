// Bundles the page: src/main.js into js/app.js, src/app.css (with uPlot's style sheet)
// into css/app.css, both minified, and copies index.html. Usage: node build.mjs OUTDIR
import { build } from 'esbuild';
import { copyFileSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const out = process.argv[2] || join(here, 'dist');
const common = { bundle: true, minify: true, logLevel: 'warning', legalComments: 'none' };

await build({
  ...common,
  entryPoints: [join(here, 'src/main.js')],
  outfile: join(out, 'js/app.js'),
  format: 'iife',
  target: ['es2020'],
});
await build({
  ...common,
  entryPoints: [join(here, 'src/app.css')],
  outfile: join(out, 'css/app.css'),
  external: ['/fonts/*', '/img/*'],
});
mkdirSync(out, { recursive: true });
copyFileSync(join(here, 'index.html'), join(out, 'index.html'));
