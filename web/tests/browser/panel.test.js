// @vitest-environment node
// The tunnel panel in a real engine: timing rules under a fake clock, the server list drawn
// with real layout, long errors inside a 360 px window.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { DOWN, SERVERS, SESSION, UP, held, launch, openPage, sent, settle, textOf } from "./page.js";

const signedIn = (more) => ({ session_status: SESSION, set_vpn_state: null, ...more });
const rates = (page) => page.locator(".vpn__rate").allTextContents();

describe("the tunnel panel in a browser", { timeout: 60_000 }, () => {
  let browser;
  beforeAll(async () => {
    browser = await launch();
  }, 60_000);
  afterAll(() => browser?.close());

  it("drops a counters answer that comes after the tunnel went down", async () => {
    const page = await openPage(browser, {
      clock: true,
      answers: signedIn({ list_servers: SERVERS, tunnel_status: UP }),
    });
    await page.waitForSelector(".vpn__status--on");
    await page.clock.runFor(1000);
    await held(page, "tunnel_stats");
    await settle(page, "tunnel_stats", { rx_bytes: 0, tx_bytes: 0 }); // the baseline
    await page.clock.runFor(1000);
    await held(page, "tunnel_stats"); // still out when the tunnel goes down

    await page.click(".cham");
    await settle(page, "disconnect_tunnel", DOWN);
    await page.waitForSelector(".picker__button");
    await settle(page, "tunnel_stats", { rx_bytes: 50_000_000, tx_bytes: 5_000_000 });
    const polls = (await sent(page, "tunnel_stats")).length;
    await page.clock.runFor(3000);
    expect((await sent(page, "tunnel_stats")).length).toBe(polls);

    // Up again: the first sample of the new run only sets its baseline.
    await page.click(".cham");
    await settle(page, "connect_tunnel", UP);
    await page.waitForSelector(".vpn__traffic");
    expect(await rates(page)).toEqual(["↓ 0 B/s", "↑ 0 B/s"]);
    await page.clock.runFor(1000);
    await settle(page, "tunnel_stats", { rx_bytes: 60_000_000, tx_bytes: 0 });
    expect(await rates(page)).toEqual(["↓ 0 B/s", "↑ 0 B/s"]);
    await page.clock.runFor(1000);
    await settle(page, "tunnel_stats", { rx_bytes: 60_000_000 + 2048, tx_bytes: 1024 });
    await page.waitForFunction(() => document.querySelector(".vpn__rate").textContent !== "↓ 0 B/s");
    expect(await rates(page)).toEqual(["↓ 2.0 KB/s", "↑ 1.0 KB/s"]);
    expect(page.errors).toEqual([]);
    await page.context().close();
  });

  describe("with 50,000 servers", () => {
    const MANY = Array.from({ length: 50_000 }, (_, i) => ({
      id: `srv-${i}`,
      name: `Server ${i + 1}`,
      country_code: ["DE", "fr", "GB_SCT", "zz"][i % 4],
      city: `City ${i + 1}`,
    }));
    let page;
    beforeAll(async () => {
      page = await openPage(browser, { answers: signedIn({ list_servers: MANY, tunnel_status: DOWN }) });
      await page.waitForSelector(".picker__row");
    }, 60_000);
    afterAll(() => page?.context().close());

    const focusedName = () =>
      page.evaluate(() => document.activeElement.closest(".picker__item")?.querySelector(".picker__name").textContent);

    it("draws the rows in view, in order, and reaches the last by scrolling", async () => {
      await page.click(".picker__button");
      const names = await page.locator(".picker__item .picker__name").allTextContents();
      expect(names.length).toBeGreaterThan(6);
      expect(names.length).toBeLessThan(60);
      expect(names.slice(0, 3)).toEqual(["Server 1", "Server 2", "Server 3"]);
      const first = page.locator(".picker__item").first();
      expect(await first.getAttribute("class")).toBe("picker__item is-selected");
      expect(await first.getAttribute("aria-selected")).toBe("true");
      expect(await first.locator("svg.flag title").textContent()).toBe("DE");
      expect(await page.locator(".picker__item").nth(3).locator("span.flag").textContent()).toBe("🌐");

      await page.locator(".picker__menu").evaluate((list) => {
        list.scrollTop = list.scrollHeight;
      });
      const last = page.locator(".picker__item", { hasText: "Server 50000" });
      await last.waitFor({ timeout: 15_000 });
      // The row sits at the list's foot, inside the 260 px window.
      const menu = await page.locator(".picker__menu").boundingBox();
      const row = await last.boundingBox();
      expect(row.y + row.height).toBeLessThanOrEqual(menu.y + menu.height);
      expect(row.y).toBeGreaterThanOrEqual(menu.y);
      await last.click();
      expect(await page.locator(".picker__menu").count()).toBe(0);
      expect(await textOf(page, ".picker__button .picker__name")).toBe("Server 50000");
      expect(await page.locator(".picker__button .picker__city").textContent()).toBe("City 50000");
    });

    it("walks every server with Tab and Shift+Tab, past the rows drawn, and picks with Enter", async () => {
      await page.click(".picker__button");
      await page.locator(".picker__menu").evaluate((list) => {
        list.scrollTop = 0;
      });
      await page.locator(".picker__item", { hasText: "Server 1" }).first().focus();
      for (let i = 0; i < 40; i += 1) await page.keyboard.press("Tab");
      expect(await focusedName()).toBe("Server 41");
      await page.keyboard.press("Shift+Tab");
      await page.keyboard.press("Shift+Tab");
      expect(await focusedName()).toBe("Server 39");
      await page.keyboard.press("Enter");
      expect(await page.locator(".picker__menu").count()).toBe(0);
      expect(await textOf(page, ".picker__button .picker__name")).toBe("Server 39");
      expect(page.errors).toEqual([]);
    });
  });

  // A failure text of 40 lines, as a tool's transcript runs, with a ruled box and a long word.
  const FAILURE = [
    "tunnel error: wg-quick up failed",
    "┌──────────────────────────────────────────────────────────────────────────────┐",
    "│ [#] pfctl -a com.apple/250.QueltaVPN -f /dev/stdin failed with status 127 │",
    "└──────────────────────────────────────────────────────────────────────────────┘",
    `[#] ${"x".repeat(200)}`,
    ...Array.from({ length: 35 }, (_, i) => `[#] line ${i + 6} of the tool's own output`),
  ].join("\n");

  it.each(["en-US", "pt-PT", "es-ES", "fr-FR", "de-DE"])(
    "under %s keeps a 40-line failure text whole in a box of its own, the controls in view",
    async (locale) => {
      const page = await openPage(browser, { locale, answers: signedIn({ list_servers: SERVERS, tunnel_status: DOWN }) });
      await page.waitForSelector(".picker__row");
      await page.click(".cham");
      await settle(page, "connect_tunnel", { code: "tunnel_error", message: FAILURE }, { rejected: true });
      const alert = page.locator(".vpn .alert--error");
      await alert.waitFor();
      expect(await alert.textContent()).toBe(FAILURE);
      const seen = await page.evaluate(() => {
        const rect = (s) => document.querySelector(s).getBoundingClientRect();
        const box = document.querySelector(".vpn .alert--error");
        const main = document.querySelector(".app__main");
        const window_ = rect(".app__main");
        const inView = (s) => rect(s).top >= window_.top && rect(s).bottom <= window_.bottom;
        return {
          inView: [".cham", ".picker__button", ".check input"].filter(inView),
          alert: { scroll: box.scrollHeight, shown: box.clientHeight },
          widths: [
            [box.scrollWidth, box.clientWidth],
            [main.scrollWidth, main.clientWidth],
            [document.scrollingElement.scrollWidth, window.innerWidth],
          ],
          bottom: window_.bottom,
        };
      });
      expect(seen.bottom).toBeLessThanOrEqual(600);
      expect(seen.inView).toEqual([".cham", ".picker__button", ".check input"]);
      // Its own line breaks stay (40 lines of 0.9rem at least), scrolled inside the box.
      expect(seen.alert.scroll).toBeGreaterThan(40 * 13.5);
      expect(seen.alert.shown).toBeLessThan(seen.alert.scroll);
      for (const [scrolled, shown] of seen.widths) expect(scrolled).toBeLessThanOrEqual(shown);
      await page.context().close();
    },
  );
});
