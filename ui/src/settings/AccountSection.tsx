import { ExternalLink, Hourglass, KeyRound, Link2, RefreshCw, Sparkles, Unlink, UserCheck } from "lucide-react";
import { openQuietly } from "../bridge/services";
import { Spinner } from "../components/Spinner";
import { SITE_ORIGIN } from "../config";
import { grouped, keyringWait, plural, regionCode, type StandingDisplay } from "../store/format";
import { SectionCard } from "./SectionCard";
import type { SettingsFrame } from "./useSettingsFrame";

export function StandingBadge({
  display,
  acceptedUploads,
  showZeroAccepted = false,
}: {
  display: StandingDisplay;
  acceptedUploads: number;
  showZeroAccepted?: boolean;
}) {
  return (
    <span
      title={display.tooltip}
      data-testid="standing-badge"
      className={`inline-flex cursor-help items-center gap-1 rounded-full border px-2 py-0.5 text-[10px] font-semibold whitespace-nowrap ${display.badgeClass}`}
    >
      {display.standing === "new" && <Hourglass size={10} />}
      {display.label}
      {(showZeroAccepted || acceptedUploads > 0) && ` • ${grouped(acceptedUploads)} accepted`}
    </span>
  );
}

export function StandingHint({ hint }: { hint: string }) {
  return (
    <div role="status" className="mt-2 flex items-start gap-2 rounded-lg border border-accent/40 bg-accent/10 px-3 py-2">
      <Hourglass size={13} className="mt-px shrink-0 text-accent-hover" />
      <span className="text-[11px] text-text-secondary">{hint}</span>
    </div>
  );
}

function AccountsChip({ frame, tooltip }: { frame: SettingsFrame; tooltip: string }) {
  const full = frame.effectiveClaimedCount >= frame.toonLimit;
  return (
    <span
      title={tooltip}
      data-testid="accounts-chip"
      data-tone={full ? "warning" : "neutral"}
      className={`rounded-full border px-2 py-0.5 text-[10px] whitespace-nowrap tabular-nums ${
        full ? "border-warning/40 bg-warning/15 text-warning" : "border-border bg-bg-card text-text-secondary"
      }`}
    >
      Accounts: {frame.effectiveClaimedCount} / {frame.toonLimit}
    </span>
  );
}

const filled = "flex items-center gap-1.5 rounded-md bg-accent px-3 py-1.5 text-xs font-medium whitespace-nowrap text-white hover:bg-accent-hover";
const bordered =
  "flex items-center gap-1.5 rounded-md border border-border bg-bg-card px-3 py-1.5 text-xs whitespace-nowrap text-text-primary hover:bg-bg-hover";

function PairedView({ frame }: { frame: SettingsFrame }) {
  const { state, actions, primaryBattletag: tag, standing } = frame;
  const account = state.account!;
  const tags = account.linkedBattletags ?? [];
  const unlinked = account.unlinkedDiscoveredCount ?? 0;
  return (
    <>
      <div className="flex flex-wrap items-center gap-3 rounded-lg border border-border bg-bg-secondary/70 p-3">
        <div className="min-w-[min(100%,20rem)] flex-1">
          <div className="flex flex-wrap items-center gap-1.5">
            <span className="truncate text-sm font-bold text-text-primary">
              {tag?.battletag || account.maskedEmail || "Connected Tarvix Account"}
            </span>
            {tag && (
              <span className="rounded bg-accent/15 px-1.5 text-[10px] font-bold text-accent-hover">{regionCode(tag.region)}</span>
            )}
            {frame.isPremium ? (
              <span className="rounded-full border border-amber-400/40 bg-amber-500/15 px-2 py-0.5 text-[10px] font-semibold tracking-wider text-amber-300 uppercase">
                Premium
              </span>
            ) : (
              <span className="rounded-full border border-border bg-bg-card px-2 py-0.5 text-[10px] font-semibold tracking-wider text-text-secondary uppercase">
                Free
              </span>
            )}
            {standing && <StandingBadge display={standing} acceptedUploads={account.acceptedUploads ?? 0} showZeroAccepted />}
            <AccountsChip
              frame={frame}
              tooltip={`Tracks unique Qirn account/region folders uploaded across your connected uploaders (limit ${frame.toonLimit}; each region counts separately). Separate from the 8 Linked BattleTags profile limit.`}
            />
          </div>
          {tag && account.maskedEmail && (
            <div className="mt-1 text-[11px] text-text-muted">Signed in as {account.maskedEmail}</div>
          )}
          {tags.length > 1 && (
            <div className="mt-2 flex flex-wrap gap-1.5">
              {tags.map((t, i) => (
                <span key={`${t.battletag}-${i}`} className="rounded border border-border bg-bg-card px-1.5 py-0.5 text-[10px] text-text-secondary">
                  {t.battletag} ({regionCode(t.region)})
                </span>
              ))}
            </div>
          )}
        </div>
        <div className="flex flex-wrap gap-2">
          <button type="button" className={filled} onClick={() => openQuietly(`${SITE_ORIGIN}/analytics`)}>
            Open Analytics
            <ExternalLink size={12} />
          </button>
          <button type="button" className={bordered} onClick={() => openQuietly(`${SITE_ORIGIN}/profile`)}>
            Manage Profile
            <ExternalLink size={12} />
          </button>
          <button
            type="button"
            disabled={state.accountBusy}
            onClick={() => void actions.unpairAccount()}
            className="flex items-center gap-1.5 rounded-md border border-error/40 bg-error/10 px-3 py-1.5 text-xs whitespace-nowrap text-error hover:bg-error/20 disabled:opacity-50"
          >
            <Unlink size={12} />
            Disconnect
          </button>
        </div>
      </div>
      {standing?.inlineHint && <StandingHint hint={standing.inlineHint} />}
      {unlinked > 0 && (
        <div className="mt-2 flex items-center gap-3 rounded-lg border border-accent/40 bg-accent/10 px-3 py-2 text-xs text-text-secondary">
          <Sparkles size={14} className="shrink-0 text-accent-hover" />
          <span className="flex-1">
            Detected {unlinked} unlinked BattleTag{plural(unlinked)} from this uploader’s replays.
          </span>
          <button type="button" className={filled} onClick={() => openQuietly(`${SITE_ORIGIN}/profile`)}>
            Link on Profile
            <ExternalLink size={12} />
          </button>
        </div>
      )}
    </>
  );
}

function PendingView({ frame }: { frame: SettingsFrame }) {
  const { state, actions } = frame;
  const pairing = state.pairing!;
  return (
    <div aria-live="polite" className="flex flex-wrap items-center gap-3 rounded-lg border border-accent bg-accent/10 p-3">
      <div className="min-w-0 flex-1">
        <div className="flex items-center gap-2 text-xs font-semibold text-text-primary">
          <Spinner size={14} className="text-accent-hover" />
          Waiting for confirmation in your browser…
        </div>
        <div className="mt-1 text-[11px] text-text-secondary">
          Verify that your browser shows code{" "}
          <code
            data-testid="verify-code"
            className="rounded border border-accent bg-bg-secondary px-1.5 font-mono font-bold tracking-wider text-accent-hover"
          >
            {pairing.verifyCode}
          </code>{" "}
          and click <strong className="text-text-primary">Confirm &amp; Pair Uploader</strong>.
        </div>
      </div>
      <div className="flex gap-2">
        <button type="button" className={filled} onClick={() => openQuietly(pairing.claimUrl)}>
          Re-open Browser
          <ExternalLink size={12} />
        </button>
        <button
          type="button"
          className="rounded-md border border-border bg-bg-secondary px-3 py-1.5 text-xs whitespace-nowrap text-text-primary hover:bg-bg-hover"
          onClick={actions.cancelPairing}
        >
          Cancel
        </button>
      </div>
    </div>
  );
}

function NotPairedView({ frame }: { frame: SettingsFrame }) {
  const { state, actions, standing } = frame;
  return (
    <>
      <div className="flex flex-wrap items-center gap-3">
        <p className="min-w-0 flex-1 text-xs text-text-secondary">
          Pair this desktop uploader with your Tarvix account to unify live desktop uploads on{" "}
          <span className="font-mono text-text-primary">/replays</span>, discover your BattleTags in 1 click on your
          profile, and jump straight to your personal analytics.
        </p>
        <button
          type="button"
          disabled={state.accountBusy}
          onClick={() => void actions.startPairing()}
          className={`${filled} disabled:opacity-50`}
        >
          {state.accountBusy ? <Spinner size={14} /> : <Link2 size={14} />}
          Connect Tarvix Account
        </button>
      </div>
      {standing && (
        <div className="mt-3 border-t border-border pt-3">
          <div className="flex flex-wrap items-center gap-2 text-xs">
            <span className="text-text-muted">Uploader status:</span>
            <StandingBadge display={standing} acceptedUploads={state.account?.acceptedUploads ?? 0} />
            <AccountsChip
              frame={frame}
              tooltip={`Each uploader supports up to ${frame.toonLimit} unique Qirn account/region folders (each region counts separately).`}
            />
          </div>
          {standing.inlineHint && <StandingHint hint={standing.inlineHint} />}
        </div>
      )}
    </>
  );
}

/**
 * While the keyring cannot tell the install token, whether this installation is paired is not
 * known: neither view is shown, and nothing is offered that needs the token.
 */
function KeyringWaitView({ wait }: { wait: string }) {
  return (
    <div role="status" data-testid="account-keyring-wait" className="flex items-start gap-2 text-xs text-text-secondary">
      <KeyRound size={14} className="mt-px shrink-0 text-accent-hover" />
      <div className="min-w-0 flex-1">
        <div className="font-semibold text-text-primary">{wait}</div>
        <div className="mt-1 text-[11px]">Your Tarvix account is shown here once the keyring answers.</div>
      </div>
    </div>
  );
}

export function AccountSection({ frame }: { frame: SettingsFrame }) {
  const { state, actions, standing } = frame;
  const wait = keyringWait(state.watcher);
  const paired = state.account?.paired === true;
  const refresh = wait === null && (paired || standing) && (
    <button
      type="button"
      aria-label="Refresh Account Status"
      title="Refresh Account Status"
      disabled={state.accountBusy}
      onClick={() => void actions.refreshAccount()}
      className="flex items-center gap-1 rounded-md border border-border bg-bg-card px-2 py-0.5 text-[11px] text-text-secondary hover:bg-bg-hover disabled:opacity-50"
    >
      <RefreshCw size={11} />
      Refresh
    </button>
  );
  return (
    <SectionCard icon={UserCheck} title="Tarvix Account" action={refresh}>
      {wait !== null ? (
        <KeyringWaitView wait={wait} />
      ) : paired ? (
        <PairedView frame={frame} />
      ) : state.pairing ? (
        <PendingView frame={frame} />
      ) : (
        <NotPairedView frame={frame} />
      )}
    </SectionCard>
  );
}
