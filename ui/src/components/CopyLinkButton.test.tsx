import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CopyLinkButton } from "./CopyLinkButton";

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

async function click(button: HTMLElement) {
  await act(async () => {
    fireEvent.click(button);
    await vi.advanceTimersByTimeAsync(0);
  });
}

describe("CopyLinkButton", () => {
  it("alternates its status text on each copy and falls quiet 2000 ms after the last", async () => {
    const writeText = vi.fn(async () => undefined);
    vi.stubGlobal("navigator", { clipboard: { writeText } });
    const copied = vi.fn();
    render(<CopyLinkButton url="https://www.tarvix.gg/replays/fp" contextLabel="Zeratul on Cursed Hollow" onCopied={copied} />);
    const button = screen.getByRole("button", { name: "Copy Link — Zeratul on Cursed Hollow" });
    const bubble = screen.getByRole("status");
    await click(button);
    expect(bubble.textContent).toBe("Copied!");
    await act(() => vi.advanceTimersByTimeAsync(1500));
    await click(button);
    expect(bubble.textContent).toBe("Copied! ");
    await act(() => vi.advanceTimersByTimeAsync(1999));
    expect(bubble.textContent).toBe("Copied! ");
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(bubble.textContent).toBe("");
    expect(writeText).toHaveBeenCalledWith("https://www.tarvix.gg/replays/fp");
    expect(copied).toHaveBeenCalledWith(true);
  });

  it("falls back to the copy command and says when both fail", async () => {
    vi.stubGlobal("navigator", { clipboard: { writeText: async () => Promise.reject(new Error("denied")) } });
    const exec = vi.fn(() => false);
    document.execCommand = exec;
    render(<CopyLinkButton url="u" contextLabel="c" />);
    await click(screen.getByRole("button"));
    expect(exec).toHaveBeenCalledWith("copy");
    expect(screen.getByRole("status").textContent).toBe("Failed to copy");
    expect(document.querySelector("textarea")).toBeNull();
  });
});
