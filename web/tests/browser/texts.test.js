// @vitest-environment node
// Every text that a view shows, in each language, and the dates in the system's own form,
// read from the built page as a user gets it.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { EXPECTED_TEXTS } from "../expectedTexts.js";
import { DOWN, SERVERS, SESSION, UP, answer, held, launch, openPage, settle, textOf } from "./page.js";

// Shown by no view; the tables' own test checks them.
const UNSHOWN = ["vpn.connect", "vpn.disconnect", "vpn.inactiveTitle"];

const texts = (page, selector) => page.locator(selector).allTextContents();

// The box of the first match, as [left, top, width, height].
const boxOf = (page, selector) =>
  page.locator(selector).first().evaluate((el) => {
    const r = el.getBoundingClientRect();
    return [r.left, r.top, r.width, r.height];
  });

// Walks every view and state with a text of its own and notes what each key showed.
async function readTexts(browser, locale) {
  const shown = {};
  const page = await openPage(browser, { locale, answers: { set_vpn_state: null } });
  shown.loading = await textOf(page, ".center.muted");
  await settle(page, "session_status", null);

  shown["ob.title"] = await textOf(page, ".onboarding__title");
  shown["ob.subtitle"] = await textOf(page, ".onboarding__intro p");
  [shown["ob.create"], shown["ob.haveAccount"]] = await texts(page, ".onboarding .btn");
  await page.click(".btn--primary");
  await held(page, "create_account");
  shown["ob.creating"] = await textOf(page, ".btn--primary");
  await settle(page, "create_account", { code: "x", message: "no" }, { rejected: true });

  await page.click(".btn--ghost");
  shown["ob.number"] = await textOf(page, ".field__label");
  [shown["ob.login"], shown["ob.back"]] = await texts(page, ".onboarding .btn");
  await page.fill(".field__input", "1234567890123456");
  await page.click(".btn--primary");
  await held(page, "login");
  shown["ob.loggingIn"] = await textOf(page, ".btn--primary");
  await settle(page, "login", { code: "x", message: "no" }, { rejected: true });
  await page.click(".btn--ghost");

  await page.click(".btn--primary");
  await settle(page, "create_account", { account_number: "1234567890123456", session: SESSION });
  shown["reveal.title"] = await textOf(page, ".reveal__title");
  shown["reveal.desc"] = await textOf(page, ".reveal p");
  const boxName = await page.getAttribute(".reveal__number", "aria-label");
  shown["reveal.copy"] = await textOf(page, ".reveal .btn--ghost");
  // Where the copy buttons sit and how big they are, before and while they show the copied text.
  const copyBoxes = { reveal: [await boxOf(page, ".reveal .btn--ghost"), await boxOf(page, ".reveal__title")] };
  await page.click(".reveal .btn--ghost");
  await page.waitForFunction((before) => document.querySelector(".reveal .btn--ghost").textContent !== before, shown["reveal.copy"]);
  shown["reveal.copied"] = await textOf(page, ".reveal .btn--ghost");
  copyBoxes.reveal.push(await boxOf(page, ".reveal .btn--ghost"), await boxOf(page, ".reveal__title"));
  shown["reveal.savedCheck"] = await textOf(page, ".reveal .check span");
  shown["reveal.continue"] = await textOf(page, ".reveal .btn--primary");
  await answer(page, "list_servers", SERVERS);
  await answer(page, "tunnel_status", DOWN);
  await page.check(".reveal .check input");
  await page.click(".reveal .btn--primary");

  [shown["dash.accountState"], shown["dash.validUntil"], shown["dash.lastPayment"], shown["dash.accountId"]] =
    await texts(page, ".card__row > .muted");
  shown["dash.active"] = await textOf(page, ".pill");
  const dates = await texts(page, ".card__row > span:not(.muted):not(.pill)");
  shown["common.copy"] = await page.getAttribute(".idrow__copy", "title");
  const copyName = await page.getAttribute(".idrow__copy", "aria-label");
  copyBoxes.id = [await boxOf(page, ".idrow__copy")];
  await page.click(".idrow__copy");
  await page.waitForFunction(() => document.querySelector(".idrow__copy").textContent === "✓");
  copyBoxes.id.push(await boxOf(page, ".idrow__copy"));
  shown["common.copied"] = await page.getAttribute(".idrow__copy", "title");
  [shown["dash.refresh"], shown["dash.logout"]] = await texts(page, ".dashboard__actions .btn");

  await page.waitForSelector(".picker__row");
  shown["vpn.off"] = await textOf(page, ".vpn__status");
  shown["vpn.killSwitch"] = await textOf(page, ".vpn .check span");
  await page.click(".cham");
  await held(page, "connect_tunnel");
  shown["vpn.connecting"] = await textOf(page, ".vpn__status");
  await settle(page, "connect_tunnel", UP);
  shown["vpn.protected"] = await textOf(page, ".vpn__status--on");
  await page.click(".cham");
  await held(page, "disconnect_tunnel");
  shown["vpn.disconnecting"] = await textOf(page, ".vpn__status");
  await page.context().close();

  const inactive = await openPage(browser, {
    locale,
    answers: {
      session_status: { ...SESSION, active: false, last_payment_at: null },
      list_servers: [],
      tunnel_status: DOWN,
      set_vpn_state: null,
    },
  });
  shown["dash.inactive"] = await textOf(inactive, ".pill--warn");
  shown["dash.inactiveAlert"] = await textOf(inactive, ".alert--warn");
  shown["vpn.inactiveNote"] = await textOf(inactive, ".vpn__note");
  shown["vpn.noServers"] = await textOf(inactive, ".picker__button .muted");
  await inactive.context().close();
  return { shown, boxName, copyName, dates, copyBoxes };
}

const expectedShown = (lang) =>
  Object.fromEntries(Object.entries(EXPECTED_TEXTS[lang]).filter(([key]) => !UNSHOWN.includes(key)));

describe("the built page in a browser", { timeout: 60_000 }, () => {
  let browser;
  beforeAll(async () => {
    browser = await launch();
  }, 60_000);
  afterAll(() => browser?.close());

  // valid_until 2031-03-14, last_payment_at 2026-01-05, in the system's language.
  it.each([
    ["en-US", "en", ["March 14, 2031", "January 5, 2026"]],
    ["pt-PT", "pt", ["14 de março de 2031", "5 de janeiro de 2026"]],
    ["es-ES", "es", ["14 de marzo de 2031", "5 de enero de 2026"]],
    ["fr-FR", "fr", ["14 mars 2031", "5 janvier 2026"]],
    ["de-DE", "de", ["14. März 2031", "5. Januar 2026"]],
    // Not one of the five: English texts, the dates still in the system's language.
    ["it-IT", "en", ["14 marzo 2031", "5 gennaio 2026"]],
  ])("under %s shows the %s texts and its dates", async (locale, lang, dates) => {
    const read = await readTexts(browser, locale);
    expect(read.shown).toEqual(expectedShown(lang));
    expect(read.boxName).toBe(EXPECTED_TEXTS[lang]["ob.number"]);
    expect(read.copyName).toBe(EXPECTED_TEXTS[lang]["common.copy"]);
    expect(read.dates).toEqual(dates);
    // The "✓" comes from another face; the buttons and the column around them stay put.
    const { reveal, id } = read.copyBoxes;
    expect(reveal.slice(2)).toEqual(reveal.slice(0, 2));
    expect(id[1]).toEqual(id[0]);
  });
});
