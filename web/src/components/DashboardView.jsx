import { useState } from "react";
import { invokeCommand } from "../bridge.js";
import { useCopy } from "../clipboard.js";
import { formatDate } from "../format.js";
import { translate as t } from "../i18n.js";
import { VpnPanel } from "./VpnPanel.jsx";

export function DashboardView({ session, onRefresh, onSignedOut }) {
  const [signingOut, setSigningOut] = useState(false);
  const [copied, copy] = useCopy();
  const { account_id, valid_until, active, last_payment_at } = session;

  const signOut = () => {
    setSigningOut(true);
    invokeCommand("logout")
      .then(
        () => {
          // Sign-out takes any tunnel down, so the tray must stop showing one.
          invokeCommand("set_vpn_state", { connected: false }).catch(() => {});
          onSignedOut();
        },
        () => {},
      )
      .finally(() => setSigningOut(false));
  };

  return (
    <div className="dashboard">
      <VpnPanel active={active} />
      <section className="card">
        <div className="card__row">
          <span className="muted">{t("dash.accountState")}</span>
          {active ? (
            <span className="pill pill--ok">{t("dash.active")}</span>
          ) : (
            <span className="pill pill--warn">{t("dash.inactive")}</span>
          )}
        </div>
        <div className="card__row">
          <span className="muted">{t("dash.validUntil")}</span>
          <span>{formatDate(valid_until)}</span>
        </div>
        {last_payment_at ? (
          <div className="card__row">
            <span className="muted">{t("dash.lastPayment")}</span>
            <span>{formatDate(last_payment_at)}</span>
          </div>
        ) : null}
        <div className="card__row card__row--stack">
          <span className="muted">{t("dash.accountId")}</span>
          <div className="idrow">
            <span className="mono idrow__value">{account_id}</span>
            <button
              type="button"
              className="idrow__copy"
              title={copied ? t("common.copied") : t("common.copy")}
              aria-label={t("common.copy")}
              onClick={() => copy(account_id)}
            >
              {copied ? "✓" : "⧉"}
            </button>
          </div>
        </div>
      </section>
      {!active && <div className="alert alert--warn">{t("dash.inactiveAlert")}</div>}
      <div className="dashboard__actions">
        <button type="button" className="btn btn--ghost" disabled={signingOut} onClick={onRefresh}>
          {t("dash.refresh")}
        </button>
        <button
          type="button"
          className="btn btn--danger-ghost"
          disabled={signingOut}
          onClick={signOut}
        >
          {t("dash.logout")}
        </button>
      </div>
    </div>
  );
}
