import { CircleAlert, CircleCheck, Info, X } from "lucide-react";
import { useAppStore } from "../store/AppStore";
import type { ToastKind } from "../store/reducer";

const BORDER: Record<ToastKind, string> = {
  info: "border-accent/40",
  success: "border-success/40",
  error: "border-error/50",
};

export function ToastStack() {
  const { state, actions } = useAppStore();
  return (
    <div
      role="status"
      aria-live="polite"
      className="pointer-events-none fixed right-4 bottom-16 z-40 flex max-w-sm flex-col items-end gap-2"
      data-testid="toast-stack"
    >
      {state.toasts.map((toast) => {
        const Icon = toast.kind === "error" ? CircleAlert : toast.kind === "success" ? CircleCheck : Info;
        return (
          <div
            key={toast.id}
            data-testid="toast"
            data-kind={toast.kind}
            className={`pointer-events-auto flex animate-slide-in items-start gap-2 rounded-lg border bg-bg-card px-3 py-2 text-xs shadow-lg ${BORDER[toast.kind]}`}
          >
            <Icon size={14} className={`mt-px shrink-0 ${toast.kind === "error" ? "text-error" : "text-accent"}`} />
            <span className="min-w-0 flex-1 break-words text-text-primary">{toast.text}</span>
            <button
              type="button"
              aria-label="Dismiss notification"
              className="shrink-0 rounded text-text-muted hover:text-text-primary"
              onClick={() => actions.dismissToast(toast.id)}
            >
              <X size={12} />
            </button>
          </div>
        );
      })}
    </div>
  );
}
