import { act, render } from "@testing-library/react";
import type { ReactNode } from "react";
import { MemoryRouter, useLocation } from "react-router";
import { vi } from "vitest";
import { ToastStack } from "../shell/ToastStack";
import { AppStoreProvider } from "../store/AppStore";

export let currentPath = "";

function LocationProbe() {
  const location = useLocation();
  currentPath = location.pathname + location.hash;
  return null;
}

/** Renders page content inside a router and the store, as the page mounts it. */
export async function renderApp(children: ReactNode, path = "/") {
  const view = render(
    <MemoryRouter initialEntries={[path]}>
      <AppStoreProvider>
        {children}
        <LocationProbe />
      </AppStoreProvider>
    </MemoryRouter>,
  );
  await flush();
  return view;
}

/** Renders a screen with the toasts beside it, so that a test can read the messages the screen raises. */
export function renderPage(page: ReactNode, path = "/") {
  return renderApp(
    <>
      {page}
      <ToastStack />
    </>,
    path,
  );
}

/** Lets pending answers, effects and timers up to `ms` run (fake timers). */
export async function flush(ms = 0) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}
