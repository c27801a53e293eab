import { readFileSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { APP_VERSION } from "./config";
import { programVersion, projectVersion } from "../programVersion";

function manifestVersion(name: string): unknown {
  const ui = resolve(dirname(fileURLToPath(import.meta.url)), "..");
  return JSON.parse(readFileSync(resolve(ui, name), "utf8")).version;
}

describe("the program's version", () => {
  it("is the top CMakeLists.txt's, in APP_VERSION and in the package files", () => {
    const version = programVersion();
    expect(version).toMatch(/^\d+\.\d+\.\d+$/);
    expect(APP_VERSION).toBe(version);
    expect(manifestVersion("package.json")).toBe(version);
    expect(manifestVersion("package-lock.json")).toBe(version);
  });

  it("is read from project()'s VERSION only", () => {
    const cases: [string, string | null][] = [
      ["project(tarvix_uploader VERSION 0.6.1 LANGUAGES C CXX)", "0.6.1"],
      ["cmake_minimum_required(VERSION 3.25)\nproject(x\n  VERSION 1.2.3\n  LANGUAGES CXX)", "1.2.3"],
      ["cmake_minimum_required(VERSION 3.25)\nproject(x LANGUAGES CXX)", null],
    ];
    for (const [text, version] of cases) {
      if (version === null) expect(() => projectVersion(text)).toThrow();
      else expect(projectVersion(text)).toBe(version);
    }
  });
});
