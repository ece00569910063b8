import * as drawings from "country-flag-icons/string/3x2";

// The drawings come as SVG texts: text costs the script next to nothing at start, where one
// component per flag had to be parsed before the first view. Sub-regions join their parts with
// an underscore ("GB_SCT"), as the drawings are named.
export const FLAG_KEYS = new Set(Object.keys(drawings));

const parsed = new Map();

function drawing(key) {
  let found = parsed.get(key);
  if (!found) {
    const [, attrs, body] = drawings[key].match(/^<svg([^>]*)>([\s\S]*)<\/svg>$/);
    found = { viewBox: attrs.match(/viewBox="([^"]*)"/)[1], body };
    parsed.set(key, found);
  }
  return found;
}

export function FlagIcon({ code, className }) {
  const key = String(code ?? "").toUpperCase();
  if (FLAG_KEYS.has(key)) {
    const { viewBox, body } = drawing(key);
    // The box is a little off 3:2, so the drawing fills it and is cropped. The key is a
    // fixed name from the list above, never outside text.
    return (
      <svg
        xmlns="http://www.w3.org/2000/svg"
        className={className}
        viewBox={viewBox}
        preserveAspectRatio="xMidYMid slice"
        dangerouslySetInnerHTML={{ __html: `<title>${key}</title>${body}` }}
      />
    );
  }
  return (
    <span className={className} aria-hidden="true">
      🌐
    </span>
  );
}
