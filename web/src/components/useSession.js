import { useCallback, useEffect, useState } from "react";
import { invokeCommand } from "../bridge.js";

export function useSession() {
  const [state, setState] = useState({ loading: true, session: null });

  const refresh = useCallback(() => {
    setState((s) => ({ loading: true, session: s.session }));
    invokeCommand("session_status").then(
      (session) => setState({ loading: false, session: session ?? null }),
      // Any failure to read the session counts as signed out.
      () => setState({ loading: false, session: null }),
    );
  }, []);

  const setSession = useCallback((session) => {
    setState({ loading: false, session: session ?? null });
  }, []);

  useEffect(() => {
    refresh();
  }, [refresh]);

  return { loading: state.loading, session: state.session, refresh, setSession };
}
