import { useEffect, useRef, useState } from "react";
import { translate as t } from "../i18n.js";
import { FlagIcon } from "./FlagIcon.jsx";

function ServerLabel({ server }) {
  return (
    <>
      <FlagIcon code={server.country_code} className="flag" />
      <span className="picker__name">{server.name}</span>
      <span className="muted picker__city">{server.city}</span>
    </>
  );
}

export function ServerPicker({ servers, selectedId, onSelect, disabled }) {
  const [open, setOpen] = useState(false);
  const root = useRef(null);
  const selected = servers.find((s) => s.id === selectedId);

  useEffect(() => {
    if (!open) return undefined;
    // The press is only observed: it still reaches whatever it hit.
    const onPress = (event) => {
      if (root.current && !root.current.contains(event.target)) setOpen(false);
    };
    document.addEventListener("mousedown", onPress);
    return () => document.removeEventListener("mousedown", onPress);
  }, [open]);

  return (
    <div className="picker" ref={root}>
      <button
        type="button"
        className="picker__button"
        disabled={disabled || servers.length === 0}
        onClick={() => setOpen((o) => !o)}
      >
        {selected ? (
          <span className="picker__row">
            <ServerLabel server={selected} />
          </span>
        ) : (
          <span className="muted">{t("vpn.noServers")}</span>
        )}
        <span className="picker__chevron" aria-hidden="true">
          ▾
        </span>
      </button>
      {open && servers.length > 0 && (
        <ul className="picker__menu" role="listbox">
          {servers.map((server, i) => {
            const isSelected = server.id === selectedId;
            return (
              <li key={i}>
                <button
                  type="button"
                  role="option"
                  className={isSelected ? "picker__item is-selected" : "picker__item"}
                  aria-selected={isSelected ? true : undefined}
                  onClick={() => {
                    onSelect(server.id);
                    setOpen(false);
                  }}
                >
                  <ServerLabel server={server} />
                </button>
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}
