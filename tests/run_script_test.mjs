// scripts/run.sh's arguments and its answer while a dry run is running, all decided before any
// set-up or build: the folder is taken from where the command was typed, whatever its name looks
// like and also when it does not exist yet, and a running dry run is told of at once. A dry run is
// "running" here while the test holds its lock, and the executable is a stand-in that says how it
// was started, so nothing is built.
//   node tests/run_script_test.mjs
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { scriptChecks } from './support/script_checks.mjs';

const checkout = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const script = path.join(checkout, 'scripts', 'run.sh');

const { check, finish } = scriptChecks('run-script-');

/// A build folder whose dry run holds its lock, with a stand-in executable; `release()` ends it.
async function runningDryRun(dir) {
  const build = path.join(dir, 'build');
  const appData = path.join(build, 'dry-run-data', 'com.tarvix.uploader');
  fs.mkdirSync(appData, { recursive: true });
  fs.mkdirSync(path.join(build, 'app'));
  const executable = path.join(build, 'app', 'tarvix-uploader');
  fs.writeFileSync(executable, '#!/bin/sh\necho "stand-in started: TARVIX_DRY_RUN=$TARVIX_DRY_RUN XDG_DATA_HOME=$XDG_DATA_HOME $*"\n');
  fs.chmodSync(executable, 0o755);
  const lock = path.join(appData, 'com.tarvix.uploader.lock');
  // The shell becomes the sleep and keeps the locked descriptor: one process to end.
  const holder = spawn('bash', ['-c', 'exec 9>"$1" && flock -x 9 && echo held && exec sleep 600', '_', lock], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  await new Promise((resolve, reject) => {
    holder.stdout.on('data', (d) => d.toString().includes('held') && resolve());
    holder.on('exit', (code) => reject(new Error(`the lock holder ended (${code})`)));
  });
  return { build, release: () => holder.kill('SIGKILL') };
}

function runFrom(cwd, build, args) {
  return spawnSync('bash', [script, ...args], {
    cwd,
    encoding: 'utf8',
    env: { ...process.env, BUILD_DIR: build },
    // Generous: only reached when the script went on to set up and build, which is itself a fault.
    timeout: 300_000,
  });
}

function assertNothingBuilt(r) {
  assert.doesNotMatch(r.stdout + r.stderr, /^setup:/m, 'set-up ran');
}

await check('a folder given while a dry run runs: refused at once, naming the folder as the caller meant it', async (dir) => {
  const dry = await runningDryRun(dir);
  try {
    const caller = path.join(dir, 'elsewhere');
    for (const name of ['docs', '-odd', '-', 'real', 'link']) fs.mkdirSync(path.join(caller, name), { recursive: true });
    fs.rmdirSync(path.join(caller, 'link'));
    fs.symlinkSync('real', path.join(caller, 'link'));
    const cases = [
      // The checkout has a docs folder of its own: the caller's is meant.
      { args: ['docs'], folder: `${caller}/docs` },
      { args: ['-odd'], folder: `${caller}/-odd` },
      { args: ['--', '-odd'], folder: `${caller}/-odd` },
      // Not the previous working folder, as "cd -" would take it.
      { args: ['-'], folder: `${caller}/-` },
      { args: ['--', '--'], folder: `${caller}/--` },
      { args: [`${caller}//docs/./`], folder: `${caller}/docs` },
      // A link stays a link.
      { args: ['link'], folder: `${caller}/link` },
      // Not made yet: taken all the same, in the same one form.
      { args: ['not yet/../Accounts/'], folder: `${caller}/Accounts` },
      { args: ['-later'], folder: `${caller}/-later` },
    ];
    for (const c of cases) {
      const r = runFrom(caller, dry.build, c.args);
      const said = `${JSON.stringify(c.args)}: ${r.stdout}${r.stderr}`;
      assert.equal(r.status, 1, said);
      assert.match(r.stderr, /^run: a dry run is already running with .*; its replay folder stays as it is\.$/m, said);
      assert.ok(r.stderr.includes(`run: end it (Ctrl-C where it runs), then run again to watch ${c.folder}\n`), said);
      assertNothingBuilt(r);
    }
  } finally {
    dry.release();
  }
});

await check('no folder while a dry run runs: told at once, and the running one asked for its window', async (dir) => {
  const dry = await runningDryRun(dir);
  try {
    for (const args of [[], ['--']]) {
      const r = runFrom(dir, dry.build, args);
      const said = `${JSON.stringify(args)}: ${r.stdout}${r.stderr}`;
      assert.equal(r.status, 0, said);
      const lines = r.stdout.split('\n');
      assert.match(lines[0], /^run: a dry run is already running with .*; asking it to show its window$/, said);
      assert.ok(
        r.stdout.includes(`stand-in started: TARVIX_DRY_RUN=1 XDG_DATA_HOME=${dry.build}/dry-run-data \n`),
        said,
      );
      assertNothingBuilt(r);
    }
  } finally {
    dry.release();
  }
});

await check('arguments that name no folder: refused before anything else', async (dir) => {
  // Held, so that a fault that lets one through ends at the running dry run, not in a build.
  const dry = await runningDryRun(dir);
  try {
    fs.writeFileSync(path.join(dir, 'a.StormReplay'), '');
    const cases = [
      { args: ['a', 'b'], says: 'run: usage: bash scripts/run.sh [replay folder]' },
      { args: ['a', '--'], says: 'run: usage: bash scripts/run.sh [replay folder]' },
      { args: ['--', 'a', 'b'], says: 'run: usage: bash scripts/run.sh [replay folder]' },
      { args: [''], says: "run: the replay folder's name is empty" },
      { args: ['two\nlines'], says: "run: the replay folder's name must not contain line breaks" },
      { args: ['a.StormReplay'], says: 'run: not a folder: a.StormReplay' },
    ];
    for (const c of cases) {
      const r = runFrom(dir, dry.build, c.args);
      const said = `${JSON.stringify(c.args)}: ${r.stdout}${r.stderr}`;
      assert.equal(r.status, 2, said);
      assert.equal(r.stderr, `${c.says}\n`, said);
      assert.equal(r.stdout, '', said);
    }
  } finally {
    dry.release();
  }
});

finish();
