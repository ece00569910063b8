import { useState } from "react";
import { useCopy } from "../clipboard.js";
import { groupInFours } from "../format.js";
import { translate as t } from "../i18n.js";

export function RevealView({ account, onContinue }) {
  const [saved, setSaved] = useState(false);
  const [copied, copy] = useCopy();

  return (
    <div className="reveal">
      <h1 className="reveal__title">{t("reveal.title")}</h1>
      <p className="muted">{t("reveal.desc")}</p>
      <div className="reveal__number mono" role="group" aria-label={t("ob.number")}>
        {groupInFours(account.account_number)}
      </div>
      <button type="button" className="btn btn--ghost" onClick={() => copy(account.account_number)}>
        {copied ? t("reveal.copied") : t("reveal.copy")}
      </button>
      <label className="check">
        <input type="checkbox" checked={saved} onChange={(e) => setSaved(e.target.checked)} />
        <span>{t("reveal.savedCheck")}</span>
      </label>
      <button type="button" className="btn btn--primary btn--lg" disabled={!saved} onClick={onContinue}>
        {t("reveal.continue")}
      </button>
    </div>
  );
}
