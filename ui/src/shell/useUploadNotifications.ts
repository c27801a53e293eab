// Desktop notifications for single uploads (batched over 1000 ms) and finished scans, plus the
// permission check each time the user's notifications switch turns on.
import { useEffect, useRef } from "react";
import { isPermissionGranted, requestPermission, sendNotification } from "../bridge/services";
import { useAppStore } from "../store/AppStore";
import { isSuccessStatus } from "../store/format";
import type { ScanCompletePayload, UploadResult } from "../types";
import { scanNotification, uploadNotification } from "./notificationText";
import { useBackendEvent } from "./useBackendEvent";

export const NOTIFICATION_BATCH_MS = 1000;

export function useUploadNotifications(): void {
  const { state, actions } = useAppStore();
  const enabled = state.config?.desktop_notifications === true;
  const enabledNow = useRef(enabled);
  enabledNow.current = enabled;

  useEffect(() => {
    if (!enabled) return;
    (async () => {
      try {
        if (await isPermissionGranted()) return;
        if ((await requestPermission()) !== "granted") {
          actions.toast("info", "Desktop notifications are blocked by the system.");
        }
      } catch (e) {
        console.warn("Notification permission check failed:", e);
      }
    })();
  }, [enabled, actions]);

  const batch = useRef<UploadResult[]>([]);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (timer.current !== null) clearTimeout(timer.current);
      timer.current = null;
      batch.current = [];
    },
    [],
  );

  useBackendEvent<UploadResult>("upload-success", (result) => {
    if (!enabledNow.current || result.batch_mode === true || !isSuccessStatus(result.tarvix_status)) return;
    batch.current.push(result);
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = setTimeout(() => {
      timer.current = null;
      const taken = batch.current;
      batch.current = [];
      const note = uploadNotification(taken);
      if (note) sendNotification(note);
    }, NOTIFICATION_BATCH_MS);
  });

  useBackendEvent<ScanCompletePayload | null>("scan-complete", (summary) => {
    if (!enabledNow.current || !summary) return;
    const note = scanNotification(summary);
    if (note) sendNotification(note);
  });
}
