import { useEffect, useState } from "react";
import { api } from "../bridge/api";
import type { GameFolders } from "../types";

/**
 * Asks the program where it looks for the game's folders, again whenever `key` changes (a new
 * replay folder or the scout switched); null until the answer comes or when the call fails.
 */
export function useGameFolders(key: unknown): GameFolders | null {
  const [folders, setFolders] = useState<GameFolders | null>(null);
  useEffect(() => {
    let live = true;
    api.getGameFolders().then(
      (f) => live && setFolders(f && Array.isArray(f.prefixes) && Array.isArray(f.lobby_folders) ? f : null),
      () => live && setFolders(null),
    );
    return () => {
      live = false;
    };
  }, [key]);
  return folders;
}
