import { act, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AWAY_CASES, look, mockAttention } from "../test/attention";
import { SPIN_MS, Spinner } from "./Spinner";

/** Each mark's phase ("spin" with the CSS spin, or "still" without), in the order of the page. */
function marks(): string[] {
  return [...document.querySelectorAll<SVGElement>("[data-spinner]")].map((mark) => {
    const spinning = mark.classList.contains("animate-spin");
    if (spinning !== (mark.dataset.spinner === "spin")) return `${mark.dataset.spinner}, class ${mark.getAttribute("class")}`;
    return mark.dataset.spinner!;
  });
}

async function advance(ms: number) {
  await act(async () => {
    vi.advanceTimersByTime(ms);
  });
}

mockAttention();
beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("the mark of a wait", () => {
  it("spins for its first seconds, then stands still with no timer left, each mark on its own clock", async () => {
    const { rerender, unmount } = render(<Spinner size={14} className="text-accent" />);
    expect(marks()).toEqual(["spin"]);
    expect(document.querySelector("[data-spinner]")!.classList.contains("text-accent")).toBe(true);
    await advance(SPIN_MS - 100);
    expect(marks()).toEqual(["spin"]);

    // A second wait begins meanwhile: it spins for its own first seconds.
    rerender(
      <>
        <Spinner size={14} className="text-accent" />
        <Spinner size={12} />
      </>,
    );
    await advance(100);
    expect(marks()).toEqual(["still", "spin"]);
    await advance(SPIN_MS);
    expect(marks()).toEqual(["still", "still"]);
    expect(vi.getTimerCount()).toBe(0);
    unmount();
  });

  it.each(AWAY_CASES)("never spins while the page is $name, and spins once more each time it is looked at", async ({ away }) => {
    look(away);
    render(<Spinner size={14} />);
    expect(marks()).toEqual(["still"]);
    await advance(3 * SPIN_MS);
    expect(marks()).toEqual(["still"]);

    look({});
    expect(marks()).toEqual(["spin"]);
    // Looked away in the middle of the spin: it stops at once.
    await advance(SPIN_MS / 2);
    look(away);
    expect(marks()).toEqual(["still"]);
    look({});
    await advance(SPIN_MS - 100);
    expect(marks()).toEqual(["spin"]);
    await advance(100);
    expect(marks()).toEqual(["still"]);
    expect(vi.getTimerCount()).toBe(0);
  });
});
