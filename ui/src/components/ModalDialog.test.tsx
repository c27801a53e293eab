import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { ModalDialog } from "./ModalDialog";

describe("ModalDialog", () => {
  it("covers the whole window from the page's body, not from the scrolling screen that opens it", () => {
    const onClose = vi.fn();
    const { container } = render(
      <div data-testid="screen" style={{ overflowY: "auto", height: 200 }}>
        <ModalDialog title="Clear upload history?" onClose={onClose}>
          body
        </ModalDialog>
      </div>,
    );
    const dialog = screen.getByRole("dialog", { name: "Clear upload history?" });
    const overlay = dialog.parentElement!;
    expect(overlay.parentElement).toBe(document.body);
    expect(screen.getByTestId("screen")).toBeEmptyDOMElement();
    expect(container.contains(dialog)).toBe(false);
    // A press on the overlay still closes it, one on the box does not.
    fireEvent.mouseDown(dialog);
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.mouseDown(overlay);
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});
