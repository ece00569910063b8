import Flags from "country-flag-icons/react/3x2";

// Sub-regions join their parts with an underscore ("GB_SCT"), as the drawings are named.
export const FLAG_KEYS = new Set(Object.keys(Flags));

export function FlagIcon({ code, className }) {
  const key = String(code ?? "").toUpperCase();
  if (FLAG_KEYS.has(key)) {
    const Flag = Flags[key];
    // The box is a little off 3:2, so the drawing fills it and is cropped.
    return <Flag className={className} title={key} preserveAspectRatio="xMidYMid slice" />;
  }
  return (
    <span className={className} aria-hidden="true">
      🌐
    </span>
  );
}
