import { markUrl } from "./BrandMark.jsx";

export function ConnectToggle({ connected, busy, disabled, onClick }) {
  const state = busy ? "cham--busy" : connected ? "cham--on" : "cham--off";
  return (
    <button
      type="button"
      className={`cham ${state}`}
      aria-pressed={connected}
      disabled={disabled || busy}
      onClick={onClick}
    >
      <span className="cham__glow" />
      <span className="cham__ring" />
      <img className="cham__img" src={markUrl} alt="" draggable={false} />
    </button>
  );
}
