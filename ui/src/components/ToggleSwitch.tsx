import { useId } from "react";

export interface ToggleSwitchProps {
  checked: boolean;
  onChange: (value: boolean) => void;
  labelledBy?: string;
  describedBy?: string;
  disabled?: boolean;
}

/** A switch that always shows the value it is given; a click asks for the opposite. */
export function ToggleSwitch({ checked, onChange, labelledBy, describedBy, disabled = false }: ToggleSwitchProps) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-labelledby={labelledBy}
      aria-describedby={describedBy}
      disabled={disabled}
      onClick={() => {
        if (!disabled) onChange(!checked);
      }}
      className={`inline-flex h-6 w-11 shrink-0 items-center rounded-full p-1 transition-colors duration-150 ${
        checked ? "bg-accent" : "border border-border bg-bg-secondary"
      } ${disabled ? "cursor-not-allowed opacity-50" : "cursor-pointer"}`}
    >
      <span
        className={`h-4 w-4 rounded-full bg-white shadow transition-transform duration-150 ${
          checked ? "translate-x-5" : "translate-x-0"
        }`}
      />
    </button>
  );
}

export interface SettingToggleRowProps {
  title: string;
  description: string;
  checked: boolean;
  onChange: (value: boolean) => void;
  disabled?: boolean;
}

function SettingText({ title, description, ids, dimmed = false }: { title: string; description: string; ids?: [string, string]; dimmed?: boolean }) {
  return (
    <div className={`min-w-0 flex-1 ${dimmed ? "opacity-60" : ""}`}>
      <div id={ids?.[0]} className="text-xs font-medium text-text-primary">
        {title}
      </div>
      <div id={ids?.[1]} className="text-[11px] text-text-muted">
        {description}
      </div>
    </div>
  );
}

/** A setting row without a switch: a fact of this desktop the user cannot change here. */
export function SettingInfoRow({ title, description }: { title: string; description: string }) {
  return (
    <div className="flex items-center gap-4 border-b border-border py-3 last:border-b-0" data-testid="setting-info">
      <SettingText title={title} description={description} />
    </div>
  );
}

export function SettingToggleRow({ title, description, checked, onChange, disabled = false }: SettingToggleRowProps) {
  const titleId = useId();
  const descriptionId = useId();
  return (
    <div className="flex items-center gap-4 border-b border-border py-3 last:border-b-0">
      <SettingText title={title} description={description} ids={[titleId, descriptionId]} dimmed={disabled} />
      <ToggleSwitch
        checked={checked}
        onChange={onChange}
        labelledBy={titleId}
        describedBy={descriptionId}
        disabled={disabled}
      />
    </div>
  );
}
