// The program's version is written once, in the top CMakeLists.txt's project(VERSION); the page's
// build takes it from there (so the UI can be built before CMake runs), and the tests check that
// package.json carries the same.
import { readFileSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const TOP_CMAKE_LISTS = resolve(dirname(fileURLToPath(import.meta.url)), "..", "CMakeLists.txt");

/** The version in a CMakeLists.txt text's project(... VERSION x.y.z ...). */
export function projectVersion(cmakeLists: string): string {
  const found = /\bproject\s*\([^)]*?\bVERSION\s+([0-9]+(?:\.[0-9]+){0,3})\b/i.exec(cmakeLists);
  if (!found) throw new Error("the top CMakeLists.txt names no project(... VERSION x.y.z)");
  return found[1];
}

/** The program's version, read from the top CMakeLists.txt. */
export function programVersion(): string {
  return projectVersion(readFileSync(TOP_CMAKE_LISTS, "utf8"));
}
