import { act, fireEvent, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { SPIN_MS, STEP_MS, Spinner } from "./Spinner";

/** Each mark's phase and angle, in the order of the page. */
function marks(): string[] {
  return [...document.querySelectorAll<SVGElement>("[data-spinner]")].map((mark) => {
    const spinning = mark.classList.contains("animate-spin");
    const angle = /rotate\((-?\d+)deg\)/.exec(mark.style.transform)?.[1];
    return `${mark.dataset.spinner}${spinning ? " spinning" : ""}${angle === undefined ? "" : ` ${angle}°`}`;
  });
}

async function advance(ms: number) {
  await act(async () => {
    vi.advanceTimersByTime(ms);
  });
}

let focused: boolean;
beforeEach(() => {
  vi.useFakeTimers();
  focused = true;
  vi.spyOn(document, "hasFocus").mockImplementation(() => focused);
});
afterEach(() => {
  vi.useRealTimers();
});

describe("the mark of a wait", () => {
  it("spins at first, then steps an eighth of a turn at a time, all marks on one tick", async () => {
    const { rerender } = render(
      <>
        <Spinner size={14} className="text-accent" />
      </>,
    );
    expect(marks()).toEqual(["spin spinning"]);
    expect(document.querySelector("[data-spinner]")!.classList.contains("text-accent")).toBe(true);
    await advance(SPIN_MS - 1);
    expect(marks()).toEqual(["spin spinning"]);
    await advance(1);
    expect(marks()).toEqual(["step 0°"]);
    await advance(STEP_MS);
    expect(marks()).toEqual(["step 45°"]);

    // A second wait begins: it spins on its own, then joins the first one's steps.
    rerender(
      <>
        <Spinner size={14} className="text-accent" />
        <Spinner size={12} />
      </>,
    );
    expect(marks()).toEqual(["step 45°", "spin spinning"]);
    await advance(SPIN_MS);
    const [first, second] = marks();
    expect(first).toMatch(/^step \d+°$/);
    expect(second).toBe(first);
    const angle = parseInt(first.slice(5));
    await advance(STEP_MS);
    expect(marks()).toEqual(Array(2).fill(`step ${(angle + 45) % 360}°`));
  });

  it("stands still while its window has not the focus, and steps again once it has", async () => {
    render(<Spinner size={14} />);
    await advance(SPIN_MS);
    await advance(2 * STEP_MS);
    expect(marks()).toEqual(["step 90°"]);

    focused = false;
    act(() => {
      fireEvent(window, new Event("blur"));
    });
    expect(marks()).toEqual(["still 0°"]);
    await advance(10 * STEP_MS);
    expect(marks()).toEqual(["still 0°"]);
    expect(vi.getTimerCount()).toBe(0);

    focused = true;
    act(() => {
      fireEvent(window, new Event("focus"));
    });
    expect(marks()).toEqual(["step 0°"]);
    await advance(STEP_MS);
    expect(marks()).toEqual(["step 45°"]);
  });

  it("leaves no tick running once every mark is gone", async () => {
    const { unmount } = render(<Spinner size={14} />);
    await advance(SPIN_MS);
    expect(vi.getTimerCount()).toBe(1);
    unmount();
    expect(vi.getTimerCount()).toBe(0);
  });
});
