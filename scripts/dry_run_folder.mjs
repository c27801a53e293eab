// Names the replay folder in a dry run's settings file, for scripts/run.sh:
//   node scripts/dry_run_folder.mjs SETTINGS_FILE FOLDER
// Only the value of "replay_directory" changes: every other key, and the text of every other
// value (big numbers included), stays as the program wrote it, so toggles, window place and the
// cached policy survive. Without the key it is added at the front, with "lobby_scout_enabled"
// false when that is missing too, as a fresh file has it (a file that names a folder but not the
// scout would read as one of a version before the scout). With no file a fresh one is made. A
// file the program itself could not read (not a JSON object, a link or anything but a regular
// file, larger than it reads) is set aside as "settings.json.broken-XXXXXXXX", as the program
// does, and a fresh one made. The new text is written beside the file and renamed over it.
// The folder is taken byte for byte from the command line and must be UTF-8 (JSON's encoding).
// Prints one line saying what it did; exit 0 when the file names the folder, 2 otherwise.
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';

// As the program's store: a larger file is not read as settings.
const MAX_BYTES = 16 * 1024 * 1024;

function fail(message) {
  console.error(`run: ${message}`);
  process.exit(2);
}

/// The last argument exactly as given: Node itself would replace bytes that are not UTF-8.
function folderArgument() {
  let raw;
  try {
    raw = fs.readFileSync('/proc/self/cmdline');
  } catch {
    return process.argv[3];
  }
  const parts = [];
  let start = 0;
  for (let i = 0; i < raw.length; i++) {
    if (raw[i] === 0) {
      parts.push(raw.subarray(start, i));
      start = i + 1;
    }
  }
  const last = parts[parts.length - 1];
  try {
    return new TextDecoder('utf-8', { fatal: true }).decode(last);
  } catch {
    fail("the replay folder's name is not valid UTF-8, which the settings file cannot hold");
  }
}

/// The end of the JSON value that starts at `at` (white space skipped before it) in `text`,
/// which JSON.parse has accepted as a whole.
function valueEnd(text, at) {
  let i = skipSpace(text, at);
  if (text[i] === '"') return stringEnd(text, i);
  if (text[i] === '{' || text[i] === '[') {
    let depth = 0;
    for (; i < text.length; i++) {
      const c = text[i];
      if (c === '"') {
        i = stringEnd(text, i) - 1;
      } else if (c === '{' || c === '[') {
        depth++;
      } else if (c === '}' || c === ']') {
        depth--;
        if (depth === 0) return i + 1;
      }
    }
    return i;
  }
  while (i < text.length && !/[\s,}\]]/.test(text[i])) i++;
  return i;
}

function stringEnd(text, at) {
  for (let i = at + 1; i < text.length; i++) {
    if (text[i] === '\\') i++;
    else if (text[i] === '"') return i + 1;
  }
  return text.length;
}

function skipSpace(text, at) {
  while (at < text.length && /\s/.test(text[at])) at++;
  return at;
}

/// The top-level members of the object text: each key and where its value lies.
function members(text) {
  const out = [];
  let i = skipSpace(text, 0) + 1; // after "{"
  for (;;) {
    i = skipSpace(text, i);
    if (text[i] !== '"') return out; // "}"
    const keyEnd = stringEnd(text, i);
    const key = JSON.parse(text.slice(i, keyEnd));
    const valueStart = skipSpace(text, skipSpace(text, keyEnd) + 1); // after ":"
    const end = valueEnd(text, valueStart);
    out.push({ key, valueStart, end });
    i = skipSpace(text, end);
    if (text[i] === ',') i++;
  }
}

function freshText(folder) {
  return `{\n  "replay_directory": ${JSON.stringify(folder)},\n  "lobby_scout_enabled": false\n}\n`;
}

/// The file's text when the program could read it as settings; otherwise why not.
function readSettings(file) {
  let fd;
  try {
    fd = fs.openSync(file, fs.constants.O_RDONLY | fs.constants.O_NOFOLLOW | fs.constants.O_NONBLOCK);
  } catch (e) {
    if (e.code === 'ENOENT') return { missing: true };
    if (e.code === 'ELOOP') return { broken: 'a link, not a regular file' };
    if (e.code === 'ENXIO') return { broken: 'not a regular file' };
    fail(`could not read ${file}: ${e.message}`);
  }
  try {
    const st = fs.fstatSync(fd);
    if (st.isDirectory()) return { broken: 'a folder, not a regular file' };
    if (!st.isFile()) return { broken: 'not a regular file' };
    if (st.size > MAX_BYTES) return { broken: `larger than ${MAX_BYTES} bytes` };
    const bytes = fs.readFileSync(fd);
    let text;
    try {
      text = new TextDecoder('utf-8', { fatal: true }).decode(bytes);
    } catch {
      return { broken: 'not UTF-8' };
    }
    let value;
    try {
      value = JSON.parse(text);
    } catch (e) {
      return { broken: e.message };
    }
    if (value === null || typeof value !== 'object' || Array.isArray(value)) return { broken: 'not a JSON object' };
    return { text };
  } finally {
    fs.closeSync(fd);
  }
}

function writeAtomically(file, text) {
  const temp = path.join(path.dirname(file), `.${path.basename(file)}.${crypto.randomBytes(4).toString('hex')}`);
  const fd = fs.openSync(temp, fs.constants.O_WRONLY | fs.constants.O_CREAT | fs.constants.O_EXCL | fs.constants.O_NOFOLLOW, 0o600);
  try {
    fs.writeFileSync(fd, text);
    fs.fsyncSync(fd);
  } catch (e) {
    fs.closeSync(fd);
    fs.rmSync(temp, { force: true });
    fail(`could not write ${file}: ${e.message}`);
  }
  fs.closeSync(fd);
  fs.renameSync(temp, file);
}

const file = process.argv[2];
if (!file || process.argv.length !== 4) fail('usage: node scripts/dry_run_folder.mjs SETTINGS_FILE FOLDER');
const folder = folderArgument();
const found = readSettings(file);

if (found.missing) {
  writeAtomically(file, freshText(folder));
  console.log(`run: new settings ${file} name the replay folder ${folder}`);
} else if (found.broken !== undefined) {
  const aside = `${file}.broken-${crypto.randomBytes(4).toString('hex')}`;
  fs.renameSync(file, aside);
  writeAtomically(file, freshText(folder));
  console.log(`run: ${file} could not be read as settings (${found.broken}); kept it as ${aside} and made new settings naming the replay folder ${folder}`);
} else {
  let text = found.text;
  const all = members(text);
  const named = all.filter((m) => m.key === 'replay_directory');
  if (named.length > 0) {
    // From the last, so the earlier places stay valid.
    for (const m of named.reverse()) text = text.slice(0, m.valueStart) + JSON.stringify(folder) + text.slice(m.end);
  } else {
    const open = skipSpace(text, 0) + 1;
    let added = `\n  "replay_directory": ${JSON.stringify(folder)}`;
    if (!all.some((m) => m.key === 'lobby_scout_enabled')) added += ',\n  "lobby_scout_enabled": false';
    text = text.slice(0, open) + added + (all.length > 0 ? ',' : '\n') + text.slice(open);
  }
  writeAtomically(file, text);
  console.log(`run: the dry run's replay folder is now ${folder}; its other settings are kept`);
}
