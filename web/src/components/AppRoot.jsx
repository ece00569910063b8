import { translate as t } from "../i18n.js";
import { BrandMark } from "./BrandMark.jsx";
import { DashboardView } from "./DashboardView.jsx";
import { OnboardingView } from "./OnboardingView.jsx";
import { useSession } from "./useSession.js";

export function LoadingView() {
  return <div className="center muted">{t("loading")}</div>;
}

export function AppRoot() {
  const { loading, session, refresh, setSession } = useSession();

  let view;
  if (loading) view = <LoadingView />;
  else if (session) {
    view = (
      <DashboardView session={session} onRefresh={refresh} onSignedOut={() => setSession(null)} />
    );
  } else view = <OnboardingView onAuthenticated={setSession} />;

  return (
    <div className="app">
      <header className="app__header">
        <BrandMark />
        <span className="app__wordmark">
          Quelta<span className="app__wordmark-accent">VPN</span>
        </span>
      </header>
      <main className="app__main">{view}</main>
    </div>
  );
}
