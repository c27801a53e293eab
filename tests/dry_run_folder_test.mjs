// scripts/dry_run_folder.mjs, which scripts/run.sh calls to name the replay folder in a dry run's
// settings: the folder replaces only its own value in the settings found (every other byte
// stays), is stored exactly whatever its characters, and a fresh file is made only when there is
// none or the one there could not be read (that one is kept aside, never followed when a link).
//   node tests/dry_run_folder_test.mjs
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { scriptChecks } from './support/script_checks.mjs';

const script = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'scripts', 'dry_run_folder.mjs');
const odd = '/home/p\u00e9 "q" \\ $HOME `x` \u{1F3AE}\t%s/Heroes of the Storm/Accounts';

// What the program writes once the user changed something: every key, window place, a cached
// policy with a number beyond what a double holds exactly.
const programWritten = `{
  "replay_directory": null,
  "launch_on_startup": true,
  "desktop_notifications": false,
  "run_in_background": true,
  "auto_open_lobby_scout": false,
  "lobby_scout_enabled": true,
  "lobby_scout_notice_dismissed": true,
  "upgraded_from_v03_lobby_scout": false,
  "selected_owner_toons": ["1-hero-1-1111"],
  "window_bounds": {"x": -1200, "y": 40, "width": 1100, "height": 760, "maximized": false},
  "cutoff_policy": {"windowSize": 3, "maxFileSizeBytes": 18446744073709551615, "allowedGameTypes": []},
  "refused_update_version": "9.9.9"
}
`;

const cases = [
  {
    name: 'no settings yet: a fresh file',
    before: null,
    expected: (folder) => `{\n  "replay_directory": ${JSON.stringify(folder)},\n  "lobby_scout_enabled": false\n}\n`,
    says: 'new settings',
  },
  {
    name: "the program's settings: only the folder's value changes",
    before: programWritten,
    expected: (folder) => programWritten.replace('"replay_directory": null', () => `"replay_directory": ${JSON.stringify(folder)}`),
    says: "the dry run's replay folder is now",
  },
  {
    name: 'a folder named before: replaced',
    before: '{"replay_directory":"/old","launch_on_startup":true}',
    expected: (folder) => `{"replay_directory":${JSON.stringify(folder)},"launch_on_startup":true}`,
    says: "the dry run's replay folder is now",
  },
  {
    name: 'only the window place: the folder and the scout added in front',
    before: '{\n  "window_bounds": {"x": 1, "y": 2, "width": 800, "height": 560, "maximized": true}\n}\n',
    expected: (folder) =>
      `{\n  "replay_directory": ${JSON.stringify(folder)},\n  "lobby_scout_enabled": false,\n` +
      '  "window_bounds": {"x": 1, "y": 2, "width": 800, "height": 560, "maximized": true}\n}\n',
    says: "the dry run's replay folder is now",
  },
  {
    name: 'an empty object',
    before: '{}',
    expected: (folder) => `{\n  "replay_directory": ${JSON.stringify(folder)},\n  "lobby_scout_enabled": false\n}`,
    says: "the dry run's replay folder is now",
  },
  {
    name: 'a broken file: kept aside, a fresh one made',
    before: '{"launch_on_startup": tru',
    expected: (folder) => `{\n  "replay_directory": ${JSON.stringify(folder)},\n  "lobby_scout_enabled": false\n}\n`,
    aside: '{"launch_on_startup": tru',
    says: 'could not be read as settings',
  },
  {
    name: 'an array: kept aside',
    before: '[1, 2]',
    expected: (folder) => `{\n  "replay_directory": ${JSON.stringify(folder)},\n  "lobby_scout_enabled": false\n}\n`,
    aside: '[1, 2]',
    says: '(not a JSON object)',
  },
];

const { check, finish } = scriptChecks('dry-run-folder-');

function run(file, folder) {
  const r = spawnSync(process.execPath, [script, file, folder], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  return r.stdout;
}

for (const c of cases) {
  for (const folder of ['/home/player/Games/Accounts', odd]) {
    await check(`${c.name} (${JSON.stringify(folder)})`, (dir) => {
      const file = path.join(dir, 'settings.json');
      if (c.before !== null) fs.writeFileSync(file, c.before);
      const said = run(file, folder);
      assert.match(said, new RegExp(c.says.replace(/[()]/g, '\\$&')));
      assert.equal(fs.readFileSync(file, 'utf8'), c.expected(folder));
      assert.equal(JSON.parse(fs.readFileSync(file, 'utf8')).replay_directory, folder);
      assert.equal(fs.statSync(file).mode & 0o777, 0o600);
      const left = fs.readdirSync(dir).filter((n) => n !== 'settings.json');
      if (c.aside === undefined) {
        assert.deepEqual(left, []);
      } else {
        assert.equal(left.length, 1);
        assert.match(left[0], /^settings\.json\.broken-[0-9a-f]{8}$/);
        assert.equal(fs.readFileSync(path.join(dir, left[0]), 'utf8'), c.aside);
      }
    });
  }
}

await check('a link in place of the file is set aside, its target untouched', (dir) => {
  const target = path.join(dir, 'elsewhere.json');
  fs.writeFileSync(target, '{"replay_directory": "/theirs"}');
  const file = path.join(dir, 'settings.json');
  fs.symlinkSync(target, file);
  assert.match(run(file, '/mine'), /a link, not a regular file/);
  assert.equal(fs.readFileSync(target, 'utf8'), '{"replay_directory": "/theirs"}');
  assert.ok(fs.lstatSync(file).isFile());
  assert.equal(JSON.parse(fs.readFileSync(file, 'utf8')).replay_directory, '/mine');
  const aside = fs.readdirSync(dir).filter((n) => n.startsWith('settings.json.broken-'));
  assert.equal(aside.length, 1);
  assert.equal(fs.readlinkSync(path.join(dir, aside[0])), target);
});

finish();
