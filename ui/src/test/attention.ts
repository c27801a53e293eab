// Whether someone looks at the page, as the pulses and spinners read it (usePulse's useAttended):
// the page shown or hidden, its window focused or not, under the test's control.
import { act, fireEvent } from "@testing-library/react";
import { beforeEach, vi } from "vitest";

export interface Away {
  hidden?: boolean;
  focused?: boolean;
}

/** The two ways of not being looked at. */
export const AWAY_CASES: Array<{ name: string; away: Away }> = [
  { name: "hidden", away: { hidden: true, focused: false } },
  { name: "in a window without the focus", away: { focused: false } },
];

let hidden = false;
let focused = true;

/** Before each test of the calling file: the page shown and focused, as the test says from then on. */
export function mockAttention(): void {
  beforeEach(() => {
    hidden = false;
    focused = true;
    vi.spyOn(document, "hidden", "get").mockImplementation(() => hidden);
    vi.spyOn(document, "hasFocus").mockImplementation(() => focused);
  });
}

/** Shows the page with the focus (no argument) or turns away from it, and tells the page. */
export function look(away: Away = {}): void {
  hidden = away.hidden ?? false;
  focused = away.focused ?? true;
  act(() => {
    fireEvent(document, new Event("visibilitychange"));
    fireEvent(window, new Event(focused ? "focus" : "blur"));
  });
}
