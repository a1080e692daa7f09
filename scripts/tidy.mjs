// Runs clang-tidy over the files named, several at a time, the largest first, and remembers
// each file that passed, so that a later run (from this clone or a clone in another folder)
// checks again only what could have changed its result.
//
//   node scripts/tidy.mjs -p BUILD_DIR [-j JOBS] [--extra-arg=ARG]... FILE...
//
// The path analyzer (clang-analyzer-*) runs on the program's own sources only (src/, not its
// *_test.cpp files): on test bodies it steps into every helper and the standard library beneath
// them until its budget is spent, which made it about 1,400 of the 1,950 CPU-seconds that
// clang-tidy took over the 55 test files, for findings in test code alone. Every other check of
// .clang-tidy runs on every file.
//
// A pass is remembered under the SHA-256 of what decides the result: clang-tidy's version, every
// .clang-tidy from the file's folder up, the checks and arguments given, the compile command and
// the file as clang preprocesses it for that command, comments kept (NOLINT) and this clone's
// folders written as placeholders. Never file times. A finding is never remembered: the next
// run shows it again. The cache is a folder of empty files, one per pass
// ($VELMOR_TIDY_CACHE, or velmor-tidy in $XDG_CACHE_HOME or ~/.cache); a pass not used for 30
// days is removed. VELMOR_TIDY_CACHE=off checks every file.
import { execFile, execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const args = process.argv.slice(2);
let buildDir = '';
let jobs = os.cpus().length;
const extra = [];
const files = [];
for (let i = 0; i < args.length; i++) {
  const a = args[i];
  if (a === '-p') buildDir = args[++i];
  else if (a === '-j') jobs = Number(args[++i]);
  else if (a.startsWith('--extra-arg=')) extra.push(a.slice('--extra-arg='.length));
  else files.push(a);
}
if (!buildDir || !(jobs > 0)) {
  console.error('usage: node scripts/tidy.mjs -p BUILD_DIR [-j JOBS] [--extra-arg=ARG]... FILE...');
  process.exit(2);
}
const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');
const build = path.resolve(buildDir);
const db = JSON.parse(fs.readFileSync(path.join(build, 'compile_commands.json'), 'utf8'));
const commands = new Map(db.map((e) => [path.resolve(e.directory, e.file), e]));

const cacheSetting = process.env.VELMOR_TIDY_CACHE ?? '';
const cacheDir = cacheSetting === 'off' ? '' : cacheSetting ||
  path.join(process.env.XDG_CACHE_HOME || path.join(os.homedir(), '.cache'), 'velmor-tidy');
if (cacheDir) {
  fs.mkdirSync(cacheDir, { recursive: true });
  const old = Date.now() - 30 * 24 * 3600 * 1000;
  for (const name of fs.readdirSync(cacheDir)) {
    const p = path.join(cacheDir, name);
    if (fs.statSync(p).mtimeMs < old) fs.rmSync(p, { force: true });
  }
}
const tidyVersion = execFileSync('clang-tidy', ['--version'], { encoding: 'utf8' });

const isProgramSource = (f) => f.startsWith('src/') && !f.endsWith('_test.cpp');
const tidyArgs = (f) => [
  ...(isProgramSource(f) ? [] : ['--checks=-clang-analyzer-*']),
  ...extra.map((a) => `--extra-arg=${a}`),
];

// Splits a compile command as a shell would (the generator quotes with \" and '').
function splitCommand(cmd) {
  const out = [];
  let cur = '', quote = '', any = false;
  for (let i = 0; i < cmd.length; i++) {
    const c = cmd[i];
    if (quote) {
      if (c === quote) quote = '';
      else if (c === '\\' && quote === '"' && i + 1 < cmd.length) cur += cmd[++i];
      else cur += c;
    } else if (c === '"' || c === "'") { quote = c; any = true; }
    else if (c === '\\' && i + 1 < cmd.length) { cur += cmd[++i]; any = true; }
    else if (/\s/.test(c)) { if (cur || any) out.push(cur); cur = ''; any = false; }
    else cur += c;
  }
  if (cur || any) out.push(cur);
  return out;
}

const placeholders = (s) => s.split(build).join('<build>').split(root).join('<source>');

function run(cmd, argv, cwd) {
  return new Promise((resolve) => {
    execFile(cmd, argv, { cwd, maxBuffer: 1 << 30, encoding: 'buffer' }, (err, stdout, stderr) =>
      resolve({ code: err ? (typeof err.code === 'number' ? err.code : 1) : 0, stdout, stderr }));
  });
}

// The key of a file's result, or '' when it cannot be made (then the file is simply checked).
async function key(file) {
  if (!cacheDir) return '';
  const entry = commands.get(path.resolve(root, file));
  if (!entry) return '';
  const argv = entry.arguments ?? splitCommand(entry.command);
  const flags = [];
  for (let i = 1; i < argv.length; i++) {
    const a = argv[i];
    if (a === '-o' || a === '-MT' || a === '-MF') { i++; continue; }
    if (a === '-c' || a === '-MD' || a === '-MMD') continue;
    flags.push(a);
  }
  const pre = await run('clang++', [...flags, ...extra, '-E', '-P', '-C', '-w'], entry.directory);
  if (pre.code !== 0) return '';
  const h = createHash('sha256');
  h.update(tidyVersion);
  for (let dir = path.dirname(path.resolve(root, file)); ; dir = path.dirname(dir)) {
    const config = path.join(dir, '.clang-tidy');
    if (fs.existsSync(config)) h.update(config.slice(root.length)).update(fs.readFileSync(config));
    if (dir === root || dir === path.dirname(dir)) break;
  }
  h.update(JSON.stringify([file, tidyArgs(file), placeholders(flags.join('\0'))]));
  h.update(placeholders(pre.stdout.toString('latin1')));
  return h.digest('hex');
}

const queue = files
  .map((f) => ({ f, size: fs.statSync(path.resolve(root, f)).size }))
  .sort((a, b) => b.size - a.size)
  .map((x) => x.f);
let failed = 0, remembered = 0;
async function worker() {
  for (let file = queue.shift(); file !== undefined; file = queue.shift()) {
    const k = await key(file);
    const mark = k && path.join(cacheDir, k);
    if (mark && fs.existsSync(mark)) {
      const now = new Date();
      fs.utimesSync(mark, now, now);
      remembered++;
      continue;
    }
    const r = await run('clang-tidy', ['-p', build, '--quiet', ...tidyArgs(file), file], root);
    if (r.code === 0) {
      if (mark) fs.writeFileSync(mark, '');
    } else {
      failed++;
      process.stdout.write(`clang-tidy: ${file}\n`);
      process.stdout.write(r.stdout);
      process.stdout.write(r.stderr);
    }
  }
}
await Promise.all(Array.from({ length: Math.min(jobs, files.length) }, worker));
console.log(`clang-tidy: ${files.length} files, ${remembered} passed before unchanged, ${failed} with findings`);
process.exit(failed ? 1 : 0);
