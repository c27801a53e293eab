import { useEffect, useState } from "react";
import { getAppVersion } from "../bridge/services";
import { APP_VERSION } from "../config";

/** Asks the shell once for the running version; APP_VERSION until then or when it fails. */
export function useAppVersion(): string {
  const [version, setVersion] = useState(APP_VERSION);
  useEffect(() => {
    let live = true;
    getAppVersion().then(
      (v) => {
        if (live && typeof v === "string" && v !== "") setVersion(v);
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);
  return version;
}
