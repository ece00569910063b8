// @vitest-environment node
// The look of the built page as the engine computes it, per view and state, in the 360 x 600
// window. Colours are compared as hex, with the alpha byte where there is one.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { DOWN, SERVERS, SESSION, UP, held, launch, openPage } from "./page.js";

// Computed values of `props` for the first match of `selector` (and its pseudo-element), with
// every rgb()/rgba() colour written as hex.
function computed(page, selector, props, pseudo = null) {
  return page.evaluate(
    ([s, p, ps]) => {
      const hex = (n) => Math.round(Number(n)).toString(16).padStart(2, "0");
      const el = document.querySelector(s);
      if (!el) return `no element ${s}`;
      const style = getComputedStyle(el, ps);
      return Object.fromEntries(
        p.map((name) => [
          name,
          style
            .getPropertyValue(name)
            .trim()
            .replace(/rgba?\(([\d.]+),? ([\d.]+),? ([\d.]+)(?:,? \/? ?([\d.]+))?\)/g, (_, r, g, b, a) =>
              `#${hex(r)}${hex(g)}${hex(b)}${a === undefined ? "" : hex(a * 255)}`,
            ),
        ]),
      );
    },
    [selector, props, pseudo],
  );
}

async function expectLooks(page, table) {
  for (const [selector, expected, pseudo] of table) {
    const actual = await computed(page, selector, Object.keys(expected), pseudo);
    expect({ selector, pseudo, ...actual }).toEqual({ selector, pseudo, ...expected });
  }
}

const size = (page, selector) =>
  page.locator(selector).first().evaluate((el) => {
    const r = el.getBoundingClientRect();
    return [r.width, r.height];
  });

// Every class the views put on an element.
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

const signedIn = (more) => ({ session_status: SESSION, set_vpn_state: null, ...more });

describe("the built page's style in a browser", { timeout: 60_000 }, () => {
  let browser;
  beforeAll(async () => {
    browser = await launch();
  }, 60_000);
  afterAll(() => browser?.close());

  it("gives the root its colours and type, and the frame its layout", async () => {
    const page = await openPage(browser, { answers: { session_status: null } });
    await page.waitForSelector(".onboarding");
    const vars = await page.evaluate(() => {
      const style = getComputedStyle(document.documentElement);
      const names = ["--bg", "--surface", "--surface-2", "--border", "--primary", "--primary-strong",
        "--accent", "--text", "--muted", "--danger", "--ok", "--warn"];
      return Object.fromEntries(names.map((n) => [n, style.getPropertyValue(n).trim()]));
    });
    expect(vars).toEqual({
      "--bg": "#0b1220", "--surface": "#131c2e", "--surface-2": "#1b273d", "--border": "#26324a",
      "--primary": "#16b8a0", "--primary-strong": "#0e7c6b", "--accent": "#f2a03d", "--text": "#e7ecf3",
      "--muted": "#8a97ac", "--danger": "#e5484d", "--ok": "#16b8a0", "--warn": "#f2a03d",
    });
    await expectLooks(page, [
      [":root", { "font-size": "15px", color: "#e7ecf3", "color-scheme": "dark" }],
      ["body", {
        margin: "0px",
        "background-image": "radial-gradient(120% 100% at 50% 0%, #10203a 0%, #0b1220 60%)",
      }],
      [".app", { display: "flex", "flex-direction": "column", height: "600px", padding: "14px 16px", overflow: "hidden" }],
      [".app__header", { display: "flex", "align-items": "center", gap: "10px", "padding-bottom": "12px" }],
      [".app__wordmark", { "font-weight": "700", "font-size": "15.75px" }],
      [".app__wordmark-accent", { color: "#16b8a0" }],
      [".app__main", { "overflow-y": "auto", gap: "2px", "scrollbar-width": "thin" }],
      [".onboarding", { display: "flex", gap: "18px" }],
      [".onboarding__title", { "font-size": "21px", margin: "0px" }],
      [".btn--primary", {
        "border-radius": "12px", padding: "14px 18px", "font-size": "15px", "font-weight": "600",
        color: "#04120f", "background-image": "linear-gradient(#16b8a0, #0e7c6b)", cursor: "pointer",
      }],
      [".btn--ghost", {
        padding: "11px 16px", "font-size": "14.25px", "background-color": "#00000000",
        "border-color": "#26324a", color: "#e7ecf3",
      }],
    ]);
    const font = await computed(page, ":root", ["font-family"]);
    // The stack as given, with the families that carry the symbols before the generic one.
    expect(font["font-family"]).toMatch(/^-apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, Helvetica, Arial, .*sans-serif$/);
    await page.click(".btn--ghost");
    await page.focus(".field__input");
    await expectLooks(page, [
      [".field__label", { "font-size": "12.75px", color: "#8a97ac" }],
      [".field__input", {
        "background-color": "#131c2e", "border-color": "#16b8a0", "border-radius": "12px",
        padding: "13px 14px", "font-size": "15.75px", "box-shadow": "#16b8a033 0px 0px 0px 3px",
        "outline-style": "none", "box-sizing": "border-box",
      }],
      [".field__input.mono", { "letter-spacing": "0.63px" }], // 0.04 em of 1.05rem
    ]);
    await page.context().close();
  });

  it("draws the connected toggle with a glow that only fades its layers", async () => {
    const page = await openPage(browser, { answers: signedIn({ list_servers: SERVERS, tunnel_status: UP }) });
    await page.waitForSelector(".cham--on");
    await page.waitForTimeout(600); // the glow's fade-in
    expect(await size(page, ".cham")).toEqual([152, 152]);
    expect(await size(page, ".cham__glow")).toEqual([168, 168]);
    expect(await size(page, ".vpn__meta .flag")).toEqual([22, 15]);
    await expectLooks(page, [
      [".cham", { "border-radius": "50%", "margin-top": "4px", "flex-shrink": "0",
        "background-image": "radial-gradient(circle at 50% 38%, #1b273d, #131c2e)" }],
      [".cham__img", { width: "84px", filter: "none", opacity: "1", "z-index": "2" }],
      [".cham__ring", { "border-top-color": "#16b8a0", "border-top-width": "2px", "border-radius": "50%" }],
      [".cham__glow", { opacity: "1", "animation-name": "none", "box-shadow": "none", "border-radius": "50%" }],
      [".cham__glow", {
        "animation-name": "chamBreathe", "animation-duration": "2.6s",
        "animation-timing-function": "ease-in-out", "animation-iteration-count": "infinite",
        "box-shadow": "#16b8a01a 0px 0px 0px 6px, #16b8a080 0px 0px 34px 8px", "will-change": "opacity",
      }, "::after"],
      [".cham__glow", {
        "animation-name": "chamBreatheOut", "animation-duration": "2.6s",
        "box-shadow": "#16b8a040 0px 0px 16px 2px", "will-change": "opacity",
      }, "::before"],
      [".vpn__status", { "text-transform": "uppercase", "font-weight": "700", color: "#16b8a0",
        "font-size": "12.3px", "letter-spacing": "0.615px" }],
      [".vpn__meta", { display: "flex", gap: "8px", "margin-top": "-4px" }],
      [".vpn__traffic", { gap: "18px", "font-variant-numeric": "tabular-nums" }],
      [".vpn__arrow--down", { color: "#16b8a0", "font-weight": "700" }],
      [".vpn__arrow--up", { color: "#f2a03d" }],
      [".vpn__meta .flag", { "border-radius": "3px", "outline-color": "#ffffff1a", "outline-width": "1px" }],
      [".card", { "background-color": "#131c2e", "border-radius": "16px", padding: "6px 16px" }],
      [".card__row", { "justify-content": "space-between", padding: "9px 0px", "font-size": "13.8px",
        "border-bottom-color": "#26324a", "border-bottom-width": "1px" }],
      [".card__row:last-child", { "border-bottom-style": "none" }],
      [".pill--ok", { "background-color": "#16b8a029", color: "#16b8a0", "font-size": "11.7px" }],
      [".idrow__value", { "font-size": "11.7px", "overflow-wrap": "anywhere" }],
      [".idrow__copy", { width: "30px", height: "30px", "border-radius": "8px", "background-color": "#1b273d" }],
      [".btn--danger-ghost", { color: "#e5484d", "background-color": "#00000000" }],
    ]);
    // Halfway through a breath the halo shows and the soft shadow has gone.
    const mid = await page.evaluate(() => {
      const glow = document.querySelector(".cham__glow");
      return glow.getAnimations({ subtree: true }).map((a) => {
        a.pause();
        a.currentTime = 1300;
        return [a.animationName, a.effect.pseudoElement, Number(getComputedStyle(glow, a.effect.pseudoElement).opacity)];
      }).sort();
    });
    expect(mid).toEqual([["chamBreathe", "::after", 1], ["chamBreatheOut", "::before", 0]]);
    await page.context().close();
  });

  it("draws the open list 260 px high over what follows, and the toggle at rest and busy", async () => {
    const many = Array.from({ length: 40 }, (_, i) => ({ ...SERVERS[i % 2], id: `s${i}` }));
    const page = await openPage(browser, { answers: signedIn({ list_servers: many, tunnel_status: DOWN }) });
    await page.waitForSelector(".picker__row");
    await page.click(".picker__button");
    const button = await page.locator(".picker__button").boundingBox();
    const menu = await page.locator(".picker__menu").boundingBox();
    // 6 below the button, as wide as the picker, 260 high at most.
    expect([menu.y - (button.y + button.height), menu.x, menu.width, menu.height]).toEqual([6, button.x, button.width, 260]);
    await expectLooks(page, [
      [".picker__menu", { position: "absolute", "z-index": "20", "max-height": "260px", "overflow-y": "auto",
        "margin-top": "0px", padding: "6px", "list-style-type": "none", "background-color": "#1b273d",
        "border-radius": "12px", "box-shadow": "#00000073 0px 14px 34px 0px" }],
      [".picker__item.is-selected", { "background-color": "#16b8a029", padding: "10px", "border-radius": "8px",
        "text-align": "left" }],
      [".picker__button", { "background-color": "#131c2e", padding: "12px 14px", "border-radius": "12px",
        "justify-content": "space-between" }],
      [".picker__name", { "font-weight": "600" }],
      [".picker__chevron", { color: "#8a97ac" }],
      [".cham--off .cham__img", { filter: "grayscale(1) brightness(0.95)", opacity: "0.55" }],
      [".cham--off .cham__ring", { "border-top-color": "#26324a" }],
      [".cham--off .cham__glow", { opacity: "0" }],
      [".vpn__status", { color: "#8a97ac" }],
      [".check", { display: "flex", gap: "10px", "font-size": "13.5px", color: "#8a97ac" }],
      // The kill-switch box starts ticked: drawn by the page, tinted.
      [".check input", { appearance: "none", "margin-top": "2px", width: "14px", height: "14px",
        "background-color": "#16b8a0", "border-top-color": "#16b8a0" }],
    ]);
    await page.mouse.click(5, 590); // outside: closes the list
    await page.click(".check input");
    // Unticked, dark like the fields, not the engine's white square.
    await expectLooks(page, [
      [".check input:not(:checked)", { appearance: "none", "background-color": "#131c2e",
        "border-top-color": "#8a97ac", "background-image": "none" }],
    ]);
    await page.click(".cham");
    await held(page, "connect_tunnel");
    await page.waitForTimeout(500); // the ring's colour eases over 0.4 s
    await expectLooks(page, [
      [".cham--busy .cham__ring", {
        "border-right-color": "#16b8a040", "border-top-color": "#16b8a0",
        "animation-name": "chamSpin", "animation-duration": "0.9s", "animation-timing-function": "linear",
        "animation-iteration-count": "infinite",
      }],
      [".cham--busy .cham__img", { filter: "grayscale(0.35)", opacity: "0.9" }],
      [".cham:disabled", { opacity: "0.8", cursor: "not-allowed" }],
      [".check input:disabled", { opacity: "0.5", "background-color": "#131c2e" }],
    ]);
    await page.context().close();
  });

  it("holds the glow and the ring still when the desktop asks for less motion", async () => {
    const page = await openPage(browser, {
      reducedMotion: "reduce",
      answers: signedIn({ list_servers: SERVERS, tunnel_status: UP }),
    });
    // Every animation on the toggle and its parts, pseudo-elements included, once fades are over.
    const running = async () => {
      await page.waitForTimeout(600);
      return page.evaluate(() =>
        document.querySelector(".cham").getAnimations({ subtree: true }).map((a) => a.animationName ?? a.transitionProperty),
      );
    };
    await page.waitForSelector(".cham--on");
    expect(await running()).toEqual([]);
    // The look a breath has at its midpoint: the halo shown, the soft shadow gone.
    await expectLooks(page, [
      [".cham__glow", { opacity: "1" }],
      [".cham__glow", { "animation-name": "none", opacity: "1",
        "box-shadow": "#16b8a01a 0px 0px 0px 6px, #16b8a080 0px 0px 34px 8px" }, "::after"],
      [".cham__glow", { "animation-name": "none", opacity: "0" }, "::before"],
    ]);
    await page.click(".cham");
    await held(page, "disconnect_tunnel");
    expect(await running()).toEqual([]);
    // A still arc: the top quarter in the primary colour, not turned.
    await expectLooks(page, [
      [".cham--busy .cham__ring", { "animation-name": "none", transform: "none",
        "border-top-color": "#16b8a0", "border-right-color": "#16b8a040" }],
    ]);
    await page.context().close();
  });

  it("marks an inactive account and its alerts", async () => {
    const page = await openPage(browser, {
      answers: signedIn({
        session_status: { ...SESSION, active: false },
        list_servers: SERVERS,
        tunnel_status: DOWN,
        connect_tunnel: null,
      }),
    });
    await page.waitForSelector(".alert--warn");
    await expectLooks(page, [
      [".pill--warn", { "background-color": "#f2a03d29", color: "#f2a03d", padding: "4px 10px" }],
      [".alert--warn", { "background-color": "#f2a03d1f", color: "#ffcf97", "border-top-color": "#f2a03d47",
        "border-radius": "12px", padding: "12px 14px", "font-size": "13.5px" }],
      [".vpn__note", { "font-size": "12.3px", color: "#8a97ac" }],
      [".cham:disabled", { opacity: "0.8", cursor: "not-allowed" }],
    ]);
    await page.context().close();
  });

  it("has a rule for every class the views use", async () => {
    const page = await openPage(browser, { answers: {} });
    const selectors = await page.evaluate(() =>
      [...document.styleSheets].flatMap((sheet) => [...sheet.cssRules].map((rule) => rule.selectorText ?? "")).join(" "),
    );
    const missing = CLASSES.filter((name) => !new RegExp(`\\.${name}(?![\\w-])`).test(selectors));
    expect(missing).toEqual([]);
    await expectLooks(page, [
      [".center", { display: "flex", "align-items": "center", "justify-content": "center", "min-height": "240px" }],
    ]);
    await page.context().close();
  });

  it("shows an error alert in its colours, and the new number", async () => {
    const page = await openPage(browser, { answers: { session_status: null } });
    await page.click(".btn--primary");
    await page.evaluate(() => window.__fake.settle("create_account", { code: "x", message: "boom" }, true));
    await page.waitForSelector(".alert--error");
    await expectLooks(page, [
      [".alert--error", { "background-color": "#e5484d24", color: "#ff9ea1", "border-top-color": "#e5484d4d",
        "white-space": "pre-wrap", "overflow-wrap": "anywhere" }],
      [".stack", { display: "flex", "flex-direction": "column", gap: "12px" }],
    ]);
    await page.click(".btn--primary");
    await page.evaluate(() =>
      window.__fake.settle("create_account", { account_number: "1234567890123456", session: {} }),
    );
    await page.waitForSelector(".reveal__number");
    await expectLooks(page, [
      [".reveal", { display: "flex", gap: "18px" }],
      [".reveal__title", { "font-size": "21px" }],
      [".reveal__number", { "border-top-style": "dashed", "border-top-color": "#0e7c6b", "border-radius": "14px",
        padding: "18px", "font-size": "20.25px", "text-align": "center", "user-select": "all" }],
      [".btn--primary:disabled", { opacity: "0.5", cursor: "not-allowed" }],
    ]);
    await page.context().close();
  });
});
