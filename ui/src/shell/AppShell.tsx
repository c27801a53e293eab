import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { Navigate, Route, Routes, useNavigate } from "react-router";
import { onDragDropEvent, onUnusablePaths, SubscriptionScope, type DragDropEvent } from "../bridge/events";
import { LiveScoutPage } from "../lobby/LiveScoutPage";
import { ReplaysPage } from "../replays/ReplaysPage";
import { SettingsPage } from "../settings/SettingsPage";
import { useAppStore } from "../store/AppStore";
import { DropOverlay } from "./DropOverlay";
import { LivePulseProvider } from "./livePulse";
import { LobbyScoutNotice } from "./LobbyScoutNotice";
import { Sidebar } from "./Sidebar";
import { ToastStack } from "./ToastStack";
import { TopBar } from "./TopBar";
import { unusablePathsText } from "./unusablePathsText";
import { useBackendEvent } from "./useBackendEvent";
import { useUploadNotifications } from "./useUploadNotifications";

function blurFocusedElement() {
  const focused = document.activeElement;
  if (focused instanceof HTMLElement && focused !== document.body) focused.blur();
}

/** Follows the backend's navigation events; a lobby navigation waits while the window is hidden. */
function useBackendNavigation() {
  const navigate = useNavigate();
  const { actions } = useAppStore();
  const lobbyPending = useRef(false);

  useBackendEvent<string>("navigate", (target) => {
    navigate(target === "settings" ? "/settings" : target === "lobby" ? "/lobby" : "/");
  });
  useBackendEvent<null>("navigate-to-lobby", () => {
    if (document.hidden) {
      lobbyPending.current = true;
      return;
    }
    if (!document.hasFocus()) blurFocusedElement();
    navigate("/lobby");
  });
  useBackendEvent<null>("open-manual-upload", () => {
    navigate("/");
    void actions.pickAndUpload();
  });

  useEffect(() => {
    const onVisibility = () => {
      if (!document.hidden && lobbyPending.current) {
        lobbyPending.current = false;
        navigate("/lobby");
      }
    };
    document.addEventListener("visibilitychange", onVisibility);
    window.addEventListener("blur", blurFocusedElement);
    return () => {
      document.removeEventListener("visibilitychange", onVisibility);
      window.removeEventListener("blur", blurFocusedElement);
    };
  }, [navigate]);
}

/** Uploads whatever is dropped onto the window; true while something is dragged over it. */
function useDropToUpload(): boolean {
  const [dragging, setDragging] = useState(false);
  const navigate = useNavigate();
  const { actions } = useAppStore();
  const latest = useRef({ navigate, uploadFiles: actions.uploadFiles });
  useLayoutEffect(() => {
    latest.current = { navigate, uploadFiles: actions.uploadFiles };
  });

  useEffect(() => {
    const scope = new SubscriptionScope();
    void scope.add(
      onDragDropEvent(
        scope.guard((e: DragDropEvent) => {
          if (e.type === "enter" || e.type === "over") setDragging(true);
          else if (e.type === "leave") setDragging(false);
          else {
            setDragging(false);
            latest.current.navigate("/");
            latest.current.uploadFiles(e.paths).catch((err) => console.error("Drop upload failed:", err));
          }
        }),
      ),
      (err) => console.error("Failed to listen for drag-and-drop:", err),
    );
    return () => scope.dispose();
  }, []);
  return dragging;
}

/** Tells the user of dropped or chosen files that the shell could not hand to the page. */
function useUnusablePathsNotice() {
  const { actions } = useAppStore();
  const latest = useRef(actions.toast);
  useLayoutEffect(() => {
    latest.current = actions.toast;
  });

  useEffect(() => {
    const scope = new SubscriptionScope();
    void scope.add(
      onUnusablePaths((names) => {
        if (!scope.disposed && names.length > 0) latest.current("error", unusablePathsText(names));
      }),
      (err) => console.error("Failed to listen for unusable paths:", err),
    );
    return () => scope.dispose();
  }, []);
}

export function AppShell() {
  useBackendNavigation();
  useUploadNotifications();
  const dragging = useDropToUpload();
  useUnusablePathsNotice();

  return (
    <LivePulseProvider>
      <div className="flex h-screen w-screen overflow-hidden bg-bg-primary text-text-primary">
        <Sidebar />
        <div className="flex min-w-0 flex-1 flex-col">
          <TopBar />
          <LobbyScoutNotice />
          <main className="min-h-0 flex-1 overflow-hidden">
            <Routes>
              <Route path="/" element={<ReplaysPage />} />
              <Route path="/lobby" element={<LiveScoutPage />} />
              <Route path="/settings" element={<SettingsPage />} />
              <Route path="*" element={<Navigate to="/" replace />} />
            </Routes>
          </main>
        </div>
        <ToastStack />
        {dragging && <DropOverlay />}
      </div>
    </LivePulseProvider>
  );
}
