// Build settings of the page. The site address and the community link can be overridden at build
// time (VITE_SITE_ORIGIN, VITE_DISCORD_URL); everything else is fixed.

const DEFAULT_SITE_ORIGIN = "https://www.tarvix.gg";
const DEFAULT_DISCORD_URL = "https://discord.gg/tarvix";

function envText(value: unknown): string | undefined {
  return typeof value === "string" && value.trim() !== "" ? value.trim() : undefined;
}

/** Base address of the service's public web site, without trailing slashes. */
export const SITE_ORIGIN = (envText(import.meta.env.VITE_SITE_ORIGIN) ?? DEFAULT_SITE_ORIGIN).replace(/\/+$/, "");

/** Host name of the site, as named in the dry-run and lobby-scout texts ("www.tarvix.gg"). */
export const SITE_HOST = new URL(SITE_ORIGIN).host;

/** The service's domain name, the host without a leading "www." ("tarvix.gg"). */
export const SITE_DOMAIN = SITE_HOST.replace(/^www\./, "");

/** The community chat invite opened by "Tarvix Discord". */
export const DISCORD_URL = envText(import.meta.env.VITE_DISCORD_URL) ?? DEFAULT_DISCORD_URL;

/** The program's version, put in by the build from the top CMakeLists.txt (vite.config.ts). */
declare const __APP_VERSION__: string;

/** Version shown until the desktop shell reports the running one. */
export const APP_VERSION: string = __APP_VERSION__;

/** The tray icon's id, as the shell's tray lookup knows it. */
export const TRAY_ID = "tarvix-uploader";
