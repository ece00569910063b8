// @vitest-environment node
import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";

const css = readFileSync(new URL("../src/styles.css", import.meta.url), "utf8");

// Every class the views put on an element needs a rule in the sheet.
const CLASSES = `app app__header app__wordmark app__wordmark-accent app__main muted mono center stack
  btn btn--lg btn--primary btn--ghost btn--danger-ghost onboarding reveal onboarding__title
  reveal__title onboarding__intro field field__label field__input reveal__number check dashboard
  card card__row card__row--stack idrow idrow__value idrow__copy pill pill--ok pill--warn
  dashboard__actions alert alert--error alert--warn vpn vpn__status vpn__status--on vpn__meta
  vpn__traffic vpn__rate vpn__arrow vpn__arrow--down vpn__arrow--up vpn__note flag picker
  picker__button picker__row picker__name picker__city picker__chevron picker__menu picker__item
  is-selected cham cham__img cham__ring cham__glow cham--off cham--busy cham--on`
  .trim()
  .split(/\s+/);

describe("the style sheet", () => {
  it("has a rule for every class the views use", () => {
    const missing = CLASSES.filter((name) => !new RegExp(`\\.${name}(?![\\w-])`).test(css));
    expect(missing).toEqual([]);
  });

  it("declares the colour variables on the root", () => {
    const root = css.match(/:root\s*{([^}]*)}/)[1];
    for (const [name, value] of Object.entries({
      "--bg": "#0b1220",
      "--surface": "#131c2e",
      "--surface-2": "#1b273d",
      "--border": "#26324a",
      "--primary": "#16b8a0",
      "--primary-strong": "#0e7c6b",
      "--accent": "#f2a03d",
      "--text": "#e7ecf3",
      "--muted": "#8a97ac",
      "--danger": "#e5484d",
      "--ok": "#16b8a0",
      "--warn": "#f2a03d",
    })) {
      expect(root).toContain(`${name}: ${value};`);
    }
  });

  it("animates the toggle: a spinning ring while busy, a breathing glow while on", () => {
    expect(css).toMatch(/@keyframes chamSpin\s*{[^@]*rotate\(360deg\)/);
    expect(css).toMatch(/@keyframes chamBreathe\s*{/);
    expect(css).toMatch(/\.cham--busy \.cham__ring\s*{[^}]*animation: chamSpin 0\.9s linear infinite/);
    expect(css).toMatch(/\.cham--on \.cham__glow::after\s*{[^}]*animation: chamBreathe 2\.6s ease-in-out infinite/);
  });
});
