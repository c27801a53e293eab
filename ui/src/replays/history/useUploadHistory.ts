import { useDeferredValue, useEffect, useRef, useState } from "react";
import { api } from "../../bridge/api";
import { errorText } from "../../store/format";
import type { HistoryPage, HistoryQuery } from "../../types";
import { HISTORY_PAGE_SIZE, searchQuery } from "./rows";

export const HISTORY_DEBOUNCE_MS = 150;

export interface UploadHistory {
  data: HistoryPage;
  loaded: boolean;
  error: string | null;
  deferredSearch: string;
  /** Which tab, search and page `data` answers (not which refresh): a new one is a new list. */
  shownQuery: string;
}

const EMPTY_PAGE: HistoryPage = { items: [], total: 0 };

/**
 * Fetches one page of the ledger's history, 150 ms after the last change of its inputs; only the
 * answer to the newest request is shown.
 */
export function useUploadHistory(tab: HistoryQuery["tab"], search: string, page: number, version: number): UploadHistory {
  const deferredSearch = useDeferredValue(search);
  const [data, setData] = useState<HistoryPage>(EMPTY_PAGE);
  const [loaded, setLoaded] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [shownQuery, setShownQuery] = useState("");
  const latestRequest = useRef(0);
  const alive = useRef(true);

  useEffect(() => {
    const request = ++latestRequest.current;
    const query = JSON.stringify([tab, deferredSearch, page]);
    const timer = setTimeout(() => {
      api
        .getHistory({
          offset: (page - 1) * HISTORY_PAGE_SIZE,
          limit: HISTORY_PAGE_SIZE,
          tab,
          search: searchQuery(deferredSearch),
        })
        .then(
          (answer) => {
            if (!alive.current || request !== latestRequest.current) return;
            setData(answer ?? EMPTY_PAGE);
            setShownQuery(query);
            setError(null);
            setLoaded(true);
          },
          (e) => {
            if (!alive.current || request !== latestRequest.current) return;
            setError(errorText(e));
            setLoaded(true);
          },
        );
    }, HISTORY_DEBOUNCE_MS);
    return () => clearTimeout(timer);
  }, [tab, deferredSearch, page, version]);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  return { data, loaded, error, deferredSearch, shownQuery };
}
