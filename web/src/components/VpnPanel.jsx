import { useEffect, useRef, useState } from "react";
import { errorText, invokeCommand } from "../bridge.js";
import { formatRate } from "../format.js";
import { translate as t } from "../i18n.js";
import { ConnectToggle } from "./ConnectToggle.jsx";
import { FlagIcon } from "./FlagIcon.jsx";
import { ServerPicker } from "./ServerPicker.jsx";

const NO_TUNNEL = { connected: false, server_id: null, server_name: null, assigned_ip: null };
const NO_RATES = { down: 0, up: 0 };
const POLL_MS = 1000;

const ignore = () => {};

export function VpnPanel({ active }) {
  const [servers, setServers] = useState([]);
  const [selectedId, setSelectedId] = useState("");
  const [status, setStatus] = useState(NO_TUNNEL);
  const [rates, setRates] = useState(NO_RATES);
  const [killSwitch, setKillSwitch] = useState(true);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  // Answers that arrive after the panel has gone are dropped.
  const alive = useRef(true);
  const connected = status.connected === true;

  useEffect(() => {
    alive.current = true;
    Promise.all([invokeCommand("list_servers"), invokeCommand("tunnel_status")]).then(
      ([list, tunnel]) => {
        if (!alive.current) return;
        setServers(list);
        setStatus(tunnel);
        setSelectedId(tunnel.server_id || list[0]?.id || "");
      },
      (reason) => {
        if (alive.current) setError(errorText(reason));
      },
    );
    return () => {
      alive.current = false;
    };
  }, []);

  // Keeps the tray in step with what the panel shows: once at start, then on every change.
  useEffect(() => {
    invokeCommand("set_vpn_state", { connected }).catch(ignore);
  }, [connected]);

  useEffect(() => {
    if (!connected) {
      setRates(NO_RATES);
      return undefined;
    }
    let baseline = null;
    let stopped = false;
    const timer = setInterval(() => {
      invokeCommand("tunnel_stats").then((stats) => {
        if (stopped || stats == null) return;
        const now = Date.now();
        if (baseline) {
          const dt = (now - baseline.time) / 1000;
          if (dt > 0) {
            // Counters are cumulative; one that went down reads as no traffic.
            const down = Math.max(0, (stats.rx_bytes - baseline.rx) / dt);
            const up = Math.max(0, (stats.tx_bytes - baseline.tx) / dt);
            // The same rates keep the same state, so an idle tunnel's tick renders nothing.
            setRates((shown) => (shown.down === down && shown.up === up ? shown : { down, up }));
          }
        }
        baseline = { rx: stats.rx_bytes, tx: stats.tx_bytes, time: now };
      }, ignore);
    }, POLL_MS);
    return () => {
      stopped = true;
      clearInterval(timer);
    };
  }, [connected]);

  const run = (command, args) => {
    setBusy(true);
    setError(null);
    invokeCommand(command, args)
      .then(
        (tunnel) => {
          if (alive.current) setStatus(tunnel);
        },
        (reason) => {
          if (alive.current) setError(errorText(reason));
        },
      )
      .finally(() => {
        if (alive.current) setBusy(false);
      });
  };

  const toggle = () => {
    if (connected) run("disconnect_tunnel");
    else if (selectedId) run("connect_tunnel", { serverId: selectedId, killSwitch });
  };

  let statusText;
  if (busy) statusText = connected ? t("vpn.disconnecting") : t("vpn.connecting");
  else statusText = connected ? t("vpn.protected") : t("vpn.off");

  const server = connected ? servers.find((s) => s.id === status.server_id) : undefined;
  const address = status.assigned_ip ? status.assigned_ip.replace("/32", "") : "";

  return (
    <div className="vpn">
      <ConnectToggle
        connected={connected}
        busy={busy}
        disabled={!active || (!connected && !selectedId)}
        onClick={toggle}
      />
      <p className={connected ? "vpn__status vpn__status--on" : "vpn__status"}>{statusText}</p>
      {connected && (
        <>
          <p className="vpn__meta">
            {server && <FlagIcon code={server.country_code} className="flag" />}
            <span>{status.server_name}</span>
            {address && <span className="muted">{`· ${address}`}</span>}
          </p>
          <div className="vpn__traffic">
            <span className="vpn__rate">
              <span className="vpn__arrow vpn__arrow--down">↓</span>
              {` ${formatRate(rates.down)}`}
            </span>
            <span className="vpn__rate">
              <span className="vpn__arrow vpn__arrow--up">↑</span>
              {` ${formatRate(rates.up)}`}
            </span>
          </div>
        </>
      )}
      {error && (
        <div className="alert alert--error" role="alert">
          {error}
        </div>
      )}
      {!connected && (
        <>
          <ServerPicker
            servers={servers}
            selectedId={selectedId}
            onSelect={setSelectedId}
            disabled={busy}
          />
          <label className="check">
            <input
              type="checkbox"
              checked={killSwitch}
              disabled={busy}
              onChange={(e) => setKillSwitch(e.target.checked)}
            />
            <span>{t("vpn.killSwitch")}</span>
          </label>
        </>
      )}
      {!active && <p className="vpn__note muted">{t("vpn.inactiveNote")}</p>}
    </div>
  );
}
