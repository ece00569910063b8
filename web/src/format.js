export function groupInFours(text) {
  return text.replace(/[\s\S]{4}/g, "$& ").trim();
}

const LONG_DATE = { year: "numeric", month: "long", day: "numeric" };

export function formatDate(text) {
  const time = new Date(text);
  if (Number.isNaN(time.getTime())) return text;
  return time.toLocaleDateString(undefined, LONG_DATE);
}

const UNITS = ["B/s", "KB/s", "MB/s", "GB/s"];

export function formatRate(bytesPerSecond) {
  let x = Math.max(0, bytesPerSecond);
  let unit = 0;
  while (x >= 1024 && unit < UNITS.length - 1) {
    x /= 1024;
    unit += 1;
  }
  const shown = x < 10 && unit > 0 ? x.toFixed(1) : String(Math.round(x));
  return `${shown} ${UNITS[unit]}`;
}
