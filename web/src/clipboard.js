import { useCallback, useEffect, useRef, useState } from "react";

const COPIED_MS = 2000;

// Resolves true when the text reached the clipboard, false otherwise.
export function copyText(text) {
  try {
    return navigator.clipboard.writeText(text).then(
      () => true,
      () => false,
    );
  } catch {
    return Promise.resolve(false);
  }
}

// A copied flag that each successful copy raises for two seconds. Timers are
// never cancelled, so overlapping copies clear with the first one.
export function useCopy() {
  const [copied, setCopied] = useState(false);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  const copy = useCallback((text) => {
    copyText(text).then((ok) => {
      if (!ok || !alive.current) return;
      setCopied(true);
      setTimeout(() => {
        if (alive.current) setCopied(false);
      }, COPIED_MS);
    });
  }, []);
  return [copied, copy];
}
