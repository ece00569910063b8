import { useEffect, useRef, useState } from "react";
import { errorText, invokeCommand } from "../bridge.js";
import { translate as t } from "../i18n.js";
import { RevealView } from "./RevealView.jsx";

export function OnboardingView({ onAuthenticated }) {
  const [mode, setMode] = useState("choose");
  const [created, setCreated] = useState(null);
  const [number, setNumber] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const field = useRef(null);

  useEffect(() => {
    if (mode === "login") field.current?.focus();
  }, [mode]);

  if (created) {
    return <RevealView account={created} onContinue={() => onAuthenticated(created.session)} />;
  }

  const create = () => {
    setBusy(true);
    setError(null);
    invokeCommand("create_account")
      .then(setCreated, (reason) => setError(errorText(reason)))
      .finally(() => setBusy(false));
  };

  const trimmed = number.trim();
  const submit = (event) => {
    event.preventDefault();
    if (busy || trimmed === "") return;
    setBusy(true);
    setError(null);
    invokeCommand("login", { number: trimmed })
      .then(onAuthenticated, (reason) => setError(errorText(reason)))
      .finally(() => setBusy(false));
  };

  const switchTo = (next) => {
    setError(null);
    setMode(next);
  };

  return (
    <div className="onboarding">
      <div className="onboarding__intro">
        <h1 className="onboarding__title">{t("ob.title")}</h1>
        <p className="muted">{t("ob.subtitle")}</p>
      </div>
      {error && (
        <div className="alert alert--error" role="alert">
          {error}
        </div>
      )}
      {mode === "choose" ? (
        <div className="stack">
          <button type="button" className="btn btn--primary btn--lg" disabled={busy} onClick={create}>
            {busy ? t("ob.creating") : t("ob.create")}
          </button>
          <button
            type="button"
            className="btn btn--ghost"
            disabled={busy}
            onClick={() => switchTo("login")}
          >
            {t("ob.haveAccount")}
          </button>
        </div>
      ) : (
        <form className="stack" onSubmit={submit}>
          <label className="field">
            <span className="field__label">{t("ob.number")}</span>
            <input
              ref={field}
              className="field__input mono"
              type="text"
              inputMode="numeric"
              autoComplete="off"
              autoCapitalize="off"
              spellCheck={false}
              placeholder="1234 5678 9012 3456"
              value={number}
              onChange={(e) => setNumber(e.target.value)}
            />
          </label>
          <button type="submit" className="btn btn--primary btn--lg" disabled={busy || trimmed === ""}>
            {busy ? t("ob.loggingIn") : t("ob.login")}
          </button>
          <button
            type="button"
            className="btn btn--ghost"
            disabled={busy}
            onClick={() => switchTo("choose")}
          >
            {t("ob.back")}
          </button>
        </form>
      )}
    </div>
  );
}
