import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { translate as t } from "../i18n.js";
import { FlagIcon } from "./FlagIcon.jsx";

// The list draws only the rows in and near its 260 px window, so that it opens at once with
// tens of thousands of servers; the rest of its height is held by two spacers.
const LIST_HEIGHT = 260;
const ROW_GUESS = 38; // until a drawn row tells its height
const OVERSCAN = 6;

function ServerLabel({ server }) {
  return (
    <>
      <FlagIcon code={server.country_code} className="flag" />
      <span className="picker__name">{server.name}</span>
      <span className="muted picker__city">{server.city}</span>
    </>
  );
}

function ServerList({ servers, selectedId, onPick }) {
  const list = useRef(null);
  const [scrollTop, setScrollTop] = useState(0);
  const [rowHeight, setRowHeight] = useState(ROW_GUESS);
  // The row that Tab or Shift+Tab moves to, focused once it is drawn.
  const [focusAt, setFocusAt] = useState(null);

  const first = Math.max(0, Math.floor(scrollTop / rowHeight) - OVERSCAN);
  const last = Math.min(servers.length, Math.ceil((scrollTop + LIST_HEIGHT) / rowHeight) + OVERSCAN);

  // Read from a drawn row once the list moves, not when it opens: opening then takes one
  // render and one layout.
  const measure = () => {
    const height = list.current?.querySelector("li[data-row]")?.getBoundingClientRect().height;
    if (height > 0 && Math.abs(height - rowHeight) > 0.5) {
      setRowHeight(height);
      return height;
    }
    return rowHeight;
  };

  useLayoutEffect(() => {
    if (focusAt === null) return;
    list.current?.querySelector(`li[data-row="${focusAt}"] > button`)?.focus();
    setFocusAt(null);
  }, [focusAt, first, last]);

  // Tab walks every server in order, drawn or not, as it would through a list drawn whole.
  const onKeyDown = (event) => {
    if (event.key !== "Tab" || event.altKey || event.ctrlKey || event.metaKey) return;
    const index = Number(event.target.closest("li[data-row]")?.dataset.row);
    if (!Number.isInteger(index)) return;
    const next = index + (event.shiftKey ? -1 : 1);
    if (next < 0 || next >= servers.length) return;
    if (next >= first && next < last) return; // drawn: the browser moves there itself
    event.preventDefault();
    const el = list.current;
    const height = measure();
    const top = next * height;
    if (top < el.scrollTop) el.scrollTop = top;
    else if (top + height > el.scrollTop + el.clientHeight) el.scrollTop = top + height - el.clientHeight;
    setScrollTop(el.scrollTop);
    setFocusAt(next);
  };

  const rows = [];
  for (let i = first; i < last; i += 1) {
    const server = servers[i];
    const isSelected = server.id === selectedId;
    rows.push(
      <li key={i} data-row={i}>
        <button
          type="button"
          role="option"
          className={isSelected ? "picker__item is-selected" : "picker__item"}
          aria-selected={isSelected ? true : undefined}
          // Only rows near the window exist, so each tells its place in the whole list.
          aria-posinset={i + 1}
          aria-setsize={servers.length}
          onClick={() => onPick(server.id)}
        >
          <ServerLabel server={server} />
        </button>
      </li>,
    );
  }
  return (
    <ul
      className="picker__menu"
      role="listbox"
      ref={list}
      onScroll={(event) => {
        measure();
        setScrollTop(event.currentTarget.scrollTop);
      }}
      onKeyDown={onKeyDown}
    >
      {first > 0 && <li aria-hidden="true" style={{ height: first * rowHeight }} />}
      {rows}
      {last < servers.length && (
        <li aria-hidden="true" style={{ height: (servers.length - last) * rowHeight }} />
      )}
    </ul>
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
        <ServerList
          servers={servers}
          selectedId={selectedId}
          onPick={(id) => {
            onSelect(id);
            setOpen(false);
          }}
        />
      )}
    </div>
  );
}
