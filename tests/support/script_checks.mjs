// The runner of the script tests (node tests/<name>_test.mjs, run by ctest): each check runs in a
// temporary folder of its own, removed afterwards; a failed check is told with its stack and the
// others still run; the run ends with exit status 1 when any failed.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

/// The checks of one test file; their temporary folders are named `${prefix}XXXXXX`.
export function scriptChecks(prefix) {
  let failures = 0;
  return {
    /// Runs `body(dir)`, which may be async, in a fresh temporary folder.
    async check(name, body) {
      const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
      try {
        await body(dir);
        console.log(`ok   ${name}`);
      } catch (e) {
        failures++;
        console.log(`FAIL ${name}\n${e.stack}`);
      } finally {
        fs.rmSync(dir, { recursive: true, force: true });
      }
    },
    /// Ends the run: exit status 1 when a check failed.
    finish() {
      if (failures > 0) {
        console.log(`${failures} failed`);
        process.exit(1);
      }
    },
  };
}
