import { useEffect, useLayoutEffect, useRef } from "react";
import { listen, SubscriptionScope } from "../bridge/events";

/**
 * Keeps one subscription to a backend event while the component is mounted and calls the newest
 * handler with each payload; no handler runs after unmount.
 */
export function useBackendEvent<T>(name: string, handler: (payload: T) => void): void {
  const latest = useRef(handler);
  useLayoutEffect(() => {
    latest.current = handler;
  });
  useEffect(() => {
    const scope = new SubscriptionScope();
    void scope.add(
      listen<T>(
        name,
        scope.guard((payload: T) => latest.current(payload)),
      ),
      (e) => console.error(`Failed to listen for ${name}:`, e),
    );
    return () => scope.dispose();
  }, [name]);
}
