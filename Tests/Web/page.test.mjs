// The page's files hold together: every element the scripts look up exists, every button names a
// known command, every asset the style sheet or page refers to is there, and nothing leaves the
// page's own origin.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, existsSync, readdirSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { COMMAND_IDS } from '../../Resources/web/js/commands.js';

const web = join(dirname(fileURLToPath(import.meta.url)), '../../Resources/web');
const html = readFileSync(join(web, 'index.html'), 'utf8');
const scripts = readdirSync(join(web, 'js')).filter((f) => f.endsWith('.js'));
const js = scripts.map((f) => readFileSync(join(web, 'js', f), 'utf8')).join('\n');
const css = readFileSync(join(web, 'css/app.css'), 'utf8');

test('every element id the scripts use is in the page, once', () => {
  const ids = new Set([...js.matchAll(/\$\('([\w-]+)'\)/g)].map((m) => m[1]));
  const declared = [...html.matchAll(/\bid="([\w-]+)"/g)].map((m) => m[1]);
  for (const id of ids) {
    assert.ok(declared.includes(id), `#${id} is missing from index.html`);
  }
  assert.equal(new Set(declared).size, declared.length, 'duplicate ids');
  // Ids built from a name: the sources, the effect switches and the slider readouts.
  for (const role of ['photo', 'screen']) for (const part of ['name', 'meta', 'clear', 'thumb']) assert.ok(declared.includes(`src-${role}-${part}`));
  for (const t of ['radius', 'realism', 'emissive', 'dof']) assert.ok(declared.includes(`t-${t}`));
  for (const [, id] of js.matchAll(/^\s+\['([\w-]+)', '\w+', (?:pct|\(v\))/gm)) assert.ok(declared.includes(`${id}-out`) && declared.includes(id), id);
  for (let i = 0; i < 4; i++) assert.ok(declared.includes(`rc${i}`) && declared.includes(`rc${i}-out`));
});

test('every command button names a command the page knows', () => {
  const used = [...html.matchAll(/data-cmd(?:-toggle)?="([\w.]+)"/g)].map((m) => m[1]);
  assert.ok(used.length > 20);
  for (const id of used) assert.ok(COMMAND_IDS.includes(id), id);
});

test('referenced assets exist and nothing points off the page’s origin', () => {
  for (const [, u] of css.matchAll(/url\(([^)]+)\)/g)) assert.ok(existsSync(join(web, 'css', u)), u);
  for (const [, u] of html.matchAll(/(?:src|href)="([^"]+)"/g)) assert.ok(existsSync(join(web, u)), u);
  for (const [, u] of js.matchAll(/from '\.\/([\w.]+)'/g)) assert.ok(existsSync(join(web, 'js', u)), u);
  assert.doesNotMatch(html + css + js, /\b(?:https?:)?\/\/[a-z0-9.-]+\.[a-z]{2,}\//i);
  const csp = /http-equiv="Content-Security-Policy" content="([^"]+)"/.exec(html)?.[1] ?? '';
  assert.match(csp, /default-src 'self'/);
  for (const directive of csp.split(';').map((d) => d.trim()).filter(Boolean)) {
    const [, ...sources] = directive.split(/\s+/);
    for (const s of sources) assert.ok(["'self'", "'none'"].includes(s), `${directive} allows ${s}`);
  }
  assert.doesNotMatch(html, /\son[a-z]+="/, 'no inline handlers: the policy forbids inline script');
  assert.doesNotMatch(html, /<script(?![^>]*\bsrc=)/, 'no inline scripts');
  assert.doesNotMatch(html, /\sstyle="/, 'no inline styles');
});
