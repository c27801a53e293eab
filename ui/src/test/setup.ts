import "@testing-library/jest-dom/vitest";
import { cleanup } from "@testing-library/react";
import { afterEach } from "vitest";
import { setShell } from "../bridge/shell";

afterEach(() => {
  cleanup();
  setShell(null);
});
