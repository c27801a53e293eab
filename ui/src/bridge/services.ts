// Shell services the page calls directly: file dialog, URL opener, application version, desktop
// notifications and the tray lookup.
import { TRAY_ID } from "../config";
import { invoke } from "./shell";

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  multiple?: boolean;
  directory?: boolean;
  filters?: DialogFilter[];
  title?: string;
  defaultPath?: string;
}

/** The native file dialog: null when cancelled, one path, or a list of paths when `multiple`. */
export function openDialog(options: OpenDialogOptions): Promise<string | string[] | null> {
  return invoke<string | string[] | null>("plugin:dialog|open", { options });
}

/** Opens an address in the user's default program for it (never anything else). */
export async function openUrl(url: string): Promise<void> {
  await invoke<null>("plugin:opener|open_url", { url });
}

/** Opens an address without waiting; a failure is logged after `logPrefix` when one is given, else ignored. */
export function openQuietly(url: string, logPrefix?: string): void {
  openUrl(url).catch((e) => {
    if (logPrefix !== undefined) console.error(logPrefix, e);
  });
}

/** Emitted by the shell when the desktop's tray has taken up the program's icon or gone away: ask `trayExists` again. */
export const TRAY_CHANGED_EVENT = "tarvix://tray-changed";

/** Whether the program has a tray icon, so that closing the window can hide it there (a desktop without a tray host has none). */
export async function trayExists(): Promise<boolean> {
  return (await invoke<string | null>("plugin:tray|get_by_id", { id: TRAY_ID })) !== null;
}

/** The running application's version text. */
export function getAppVersion(): Promise<string> {
  return invoke<string>("plugin:app|version", {});
}

export interface NotificationRecord {
  title: string;
  body: string;
}

/** The page's notification object; the shell either provides its own or carries out WebKit's. */
function pageNotification(): typeof Notification | undefined {
  return typeof globalThis.Notification === "function" ? globalThis.Notification : undefined;
}

/** Whether desktop notifications may be shown; asks the shell only while the page's answer is undecided. */
export async function isPermissionGranted(): Promise<boolean> {
  const N = pageNotification();
  if (N && N.permission !== "default") return N.permission === "granted";
  return Boolean(await invoke<boolean>("plugin:notification|is_permission_granted", {}));
}

/** Requests permission; resolves to "granted" when notifications may be shown. */
export async function requestPermission(): Promise<string> {
  const N = pageNotification();
  if (N) return N.requestPermission();
  return String(await invoke<string>("plugin:notification|request_permission", {}));
}

/** Shows one desktop notification; the title and body are plain text. Nothing is awaited. */
export function sendNotification({ title, body }: NotificationRecord): void {
  const N = pageNotification();
  if (N) {
    new N(title, { body });
    return;
  }
  invoke<null>("plugin:notification|notify", { options: { title, body } }).catch((e) =>
    console.warn("Notification failed:", e),
  );
}
