// scripts/run.sh: its arguments and its answer while a dry run is running, all decided before any
// set-up or build: the folder is taken from where the command was typed, whatever its name looks
// like and also when it does not exist yet or cannot be reached, a folder it can never be or a
// name the settings cannot hold is refused, and a running dry run is told of at once. A dry run
// is "running" here while the test holds its lock, and the executable is a stand-in that says how
// it was started. Its way through set-up to the settings and the start runs in a stand-in
// checkout whose set-up and build tools only say they ran, so nothing is built.
//   node tests/run_script_test.mjs
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { scriptChecks } from './support/script_checks.mjs';

const checkout = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const script = path.join(checkout, 'scripts', 'run.sh');
const NOT_UTF8 = "run: the replay folder's name is not valid UTF-8, which the settings file cannot hold";

const { check, finish } = scriptChecks('run-script-');

/// The executable of the build folder `build`: a stand-in that says how it was started.
function standInProgram(build) {
  fs.mkdirSync(path.join(build, 'app'), { recursive: true });
  const executable = path.join(build, 'app', 'tarvix-uploader');
  fs.writeFileSync(executable, '#!/bin/sh\necho "stand-in started: TARVIX_DRY_RUN=$TARVIX_DRY_RUN XDG_DATA_HOME=$XDG_DATA_HOME $*"\n');
  fs.chmodSync(executable, 0o755);
}

/// The line the stand-in program says when run.sh starts it with the build folder `build`.
const started = (build) => `stand-in started: TARVIX_DRY_RUN=1 XDG_DATA_HOME=${build}/dry-run-data \n`;

/// A build folder whose dry run holds its lock, with a stand-in executable; `release()` ends it.
async function runningDryRun(dir) {
  const build = path.join(dir, 'build');
  const appData = path.join(build, 'dry-run-data', 'com.tarvix.uploader');
  fs.mkdirSync(appData, { recursive: true });
  standInProgram(build);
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

/// A checkout in `dir` with the real run.sh and settings writer, whose set-up, UI build and CMake
/// only say that they ran, and a build folder with a stand-in program.
function standInCheckout(dir) {
  const root = path.join(dir, 'checkout');
  const scripts = path.join(root, 'scripts');
  fs.mkdirSync(scripts, { recursive: true });
  fs.mkdirSync(path.join(root, 'ui'));
  for (const name of ['run.sh', 'dry_run_folder.mjs', 'node_env.sh']) {
    fs.copyFileSync(path.join(checkout, 'scripts', name), path.join(scripts, name));
  }
  const bin = path.join(dir, 'bin');
  fs.mkdirSync(bin);
  const tools = { [path.join(scripts, 'setup.sh')]: 'setup', [path.join(bin, 'npm')]: 'npm', [path.join(bin, 'cmake')]: 'cmake' };
  for (const [file, name] of Object.entries(tools)) {
    fs.writeFileSync(file, `#!/bin/sh\necho "${name}: stand-in $*"\n`);
    fs.chmodSync(file, 0o755);
  }
  const build = path.join(dir, 'build');
  standInProgram(build);
  return {
    script: path.join(scripts, 'run.sh'),
    build,
    settings: path.join(build, 'dry-run-data', 'com.tarvix.uploader', 'settings.json'),
    PATH: [bin, path.dirname(process.execPath), '/usr/local/bin', '/usr/bin', '/bin'].join(':'),
  };
}

/// Runs run.sh from `cwd`. Each argument is handed over byte for byte, a Buffer too (Node would
/// pass any string as UTF-8). `as` runs it as that user id (and group id) instead.
function runFrom(cwd, build, args, { using = script, PATH = process.env.PATH, as } = {}) {
  // The shell turns each \xHH escape back into its byte; the "x" keeps a final line break.
  const unescape = 'run=$1; shift; a=(); for x in "$@"; do x=$(printf "%bx" "$x"); a+=("${x%x}"); done; exec bash "$run" "${a[@]}"';
  const escaped = args.map((a) => [...Buffer.from(a)].map((b) => `\\x${b.toString(16).padStart(2, '0')}`).join(''));
  const command = ['bash', '-c', unescape, '_', using, ...escaped];
  const user = as === undefined ? [] : ['setpriv', `--reuid=${as}`, `--regid=${as}`, '--clear-groups'];
  const [program, ...rest] = [...user, ...command];
  return spawnSync(program, rest, {
    cwd,
    encoding: 'utf8',
    env: { ...process.env, BUILD_DIR: build, PATH },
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
      assert.ok(r.stdout.includes(started(dry.build)), said);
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
    fs.symlinkSync('a.StormReplay', path.join(dir, 'file link'));
    fs.mkdirSync(Buffer.concat([Buffer.from(`${dir}/`), Buffer.from('caf\xe9', 'latin1')]));
    const cases = [
      { args: ['a', 'b'], says: 'run: usage: bash scripts/run.sh [replay folder]' },
      { args: ['a', '--'], says: 'run: usage: bash scripts/run.sh [replay folder]' },
      { args: ['--', 'a', 'b'], says: 'run: usage: bash scripts/run.sh [replay folder]' },
      { args: [''], says: "run: the replay folder's name is empty" },
      { args: ['two\nlines'], says: "run: the replay folder's name must not contain line breaks" },
      { args: ['a.StormReplay'], says: 'run: not a folder: a.StormReplay' },
      // Nothing can ever be made below a file, whatever the name of the link that leads to it.
      {
        args: ['a.StormReplay/Heroes of the Storm/Accounts'],
        says: `run: a.StormReplay/Heroes of the Storm/Accounts can never be a folder: ${dir}/a.StormReplay is not a folder`,
      },
      { args: ['file link/Accounts'], says: `run: file link/Accounts can never be a folder: ${dir}/file link is not a folder` },
      // The settings file is JSON, which holds UTF-8 only: whether the folder is there or not.
      { args: [Buffer.from('caf\xe9', 'latin1')], says: NOT_UTF8 },
      { args: [Buffer.from('caf\xe9 later/Accounts', 'latin1')], says: NOT_UTF8 },
      { args: ['--', Buffer.from('\xed\xa0\x80', 'latin1')], says: NOT_UTF8 },  // a surrogate
      { args: [Buffer.from('\xf4\x90\x80\x80', 'latin1')], says: NOT_UTF8 },  // beyond U+10FFFF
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

await check('a folder given while none runs: set up and built, named in the settings, and the program started', async (dir) => {
  const fake = standInCheckout(dir);
  const caller = path.join(dir, 'caller');
  fs.mkdirSync(path.join(caller, 'Accounts'), { recursive: true });
  const cases = [
    { arg: 'Accounts', folder: `${caller}/Accounts`, says: null },
    {
      arg: 'not yet/Accounts',
      folder: `${caller}/not yet/Accounts`,
      says: `run: ${caller}/not yet/Accounts does not exist yet; it will be watched once it appears\n`,
    },
  ];
  for (const c of cases) {
    const r = runFrom(caller, fake.build, [c.arg], { using: fake.script, PATH: fake.PATH });
    const said = `${c.arg}: ${r.stdout}${r.stderr}`;
    assert.equal(r.status, 0, said);
    assert.match(r.stdout, /^setup: stand-in $/m, said);
    assert.match(r.stdout, /^cmake: stand-in --build .* --target tarvix-uploader$/m, said);
    assert.equal(JSON.parse(fs.readFileSync(fake.settings, 'utf8')).replay_directory, c.folder, said);
    if (c.says === null) assert.doesNotMatch(r.stdout, /does not exist yet|cannot be reached/, said);
    else assert.ok(r.stdout.includes(c.says), said);
    assert.ok(r.stdout.endsWith(started(fake.build)), said);
  }
});

// The program waits for such a folder as for one not made yet (it cannot tell them apart), so it
// is taken all the same; only what is said differs. Root enters every folder: as root the script
// runs as nobody, who owns everything here but the locked folder.
await check('a folder below one this user may not enter: taken, and told it cannot be reached', async (dir) => {
  const fake = standInCheckout(dir);
  const locked = path.join(dir, 'locked');
  fs.mkdirSync(locked, { mode: 0o700 });
  const nobody = 65534;
  const asRoot = process.getuid() === 0;
  if (asRoot) {
    for (const entry of fs.readdirSync(dir, { recursive: true })) {
      if (entry !== 'locked') fs.lchownSync(path.join(dir, entry), nobody, nobody);
    }
    fs.chownSync(dir, nobody, nobody);
    const reached = spawnSync('setpriv', [`--reuid=${nobody}`, `--regid=${nobody}`, '--clear-groups', 'test', '-x', fake.script]);
    if (reached.status !== 0) {
      console.log(`     skipped: the user ${nobody} cannot reach ${dir}`);
      return;
    }
  } else {
    fs.chmodSync(locked, 0o000);
  }
  try {
    const r = runFrom(dir, fake.build, ['locked/Accounts'], { using: fake.script, PATH: fake.PATH, as: asRoot ? nobody : undefined });
    const said = `${r.stdout}${r.stderr}`;
    assert.equal(r.status, 0, said);
    assert.ok(
      r.stdout.includes(
        `run: ${locked}/Accounts cannot be reached: permission to enter ${locked} is denied; it will be watched once it can be reached\n`,
      ),
      said,
    );
    assert.doesNotMatch(r.stdout, /does not exist yet/, said);
    assert.equal(JSON.parse(fs.readFileSync(fake.settings, 'utf8')).replay_directory, `${locked}/Accounts`, said);
    assert.ok(r.stdout.endsWith(started(fake.build)), said);
  } finally {
    fs.chmodSync(locked, 0o700);
  }
});

finish();
