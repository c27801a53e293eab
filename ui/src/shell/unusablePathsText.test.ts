import { describe, expect, it } from "vitest";
import { unusablePathsText } from "./unusablePathsText";

describe("unusablePathsText", () => {
  it.each([
    [["/r/caf\uFFFD.StormReplay"], 'Cannot use "/r/caf\uFFFD.StormReplay": its name is not valid UTF-8. Rename it and try again.'],
    [["/a\uFFFD", "/b\uFFFD", "/c\uFFFD"], 'Cannot use 3 items whose names are not valid UTF-8: "/a\uFFFD", "/b\uFFFD", "/c\uFFFD". Rename them and try again.'],
    // A drop of a whole old archive stays one readable toast.
    [["/1\uFFFD", "/2\uFFFD", "/3\uFFFD", "/4\uFFFD", "/5\uFFFD"], 'Cannot use 5 items whose names are not valid UTF-8: "/1\uFFFD", "/2\uFFFD", "/3\uFFFD" and 2 more. Rename them and try again.'],
  ])("%j", (names, text) => {
    expect(unusablePathsText(names)).toBe(text);
  });
});
