// The built page (web/dist) in a real browser engine, headless: Debian's chromium driven by
// playwright-core. The page's requests are answered from web/dist and its commands by a fake
// bridge in the page, which answers some commands at once and holds the others until the test
// settles them.
import { existsSync, readFileSync } from "node:fs";
import { extname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const DIST = fileURLToPath(new URL("../../dist", import.meta.url));
// A loopback name: the page runs in a secure context (the clipboard needs one), as in the shell.
const ORIGIN = "http://localhost";
const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".png": "image/png" };

export function launch() {
  if (!existsSync(join(DIST, "index.html"))) {
    throw new Error(`${DIST} holds no build: run "npm run build" in web/ before "npm test"`);
  }
  return chromium.launch({ executablePath: process.env.CHROMIUM_PATH || "/usr/bin/chromium" });
}

// Runs in the page before its script. `answers` maps a command to the value it fulfils with.
function installFakeBridge(answers) {
  const calls = [];
  const held = [];
  window.__QUELTA__ = Object.freeze({
    invoke(command, args) {
      calls.push({ command, args });
      if (Object.hasOwn(answers, command)) return Promise.resolve(structuredClone(answers[command]));
      return new Promise((resolve, reject) => held.push({ command, resolve, reject }));
    },
  });
  window.__fake = {
    calls,
    settle(command, value, rejected) {
      const at = held.findIndex((h) => h.command === command);
      if (at < 0) throw new Error(`no held ${command}; sent: ${calls.map((c) => c.command).join(", ")}`);
      const [call] = held.splice(at, 1);
      if (rejected) call.reject(value);
      else call.resolve(value);
    },
    held: (command) => held.filter((h) => h.command === command).length,
    answer(command, value) {
      answers[command] = value;
    },
  };
}

// `reducedMotion` is what the desktop asks for ("reduce" or "no-preference").
export async function openPage(
  browser,
  { locale = "en-US", answers = {}, clock = false, reducedMotion = "no-preference" } = {},
) {
  const context = await browser.newContext({
    locale,
    timezoneId: "UTC",
    viewport: { width: 360, height: 600 },
    reducedMotion,
  });
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: ORIGIN });
  await context.route(`${ORIGIN}/**`, (route) => {
    let path = new URL(route.request().url()).pathname;
    if (!existsSync(join(DIST, path)) || path.endsWith("/")) path = "/index.html";
    route.fulfill({
      body: readFileSync(join(DIST, path)),
      contentType: TYPES[extname(path)] ?? "application/octet-stream",
    });
  });
  await context.addInitScript(installFakeBridge, answers);
  const page = await context.newPage();
  if (clock) {
    // Time stands still but for the test's own steps (runFor).
    await page.clock.install({ time: new Date("2026-06-01T08:00:00Z") });
    await page.clock.pauseAt(new Date("2026-06-01T08:00:01Z"));
  }
  const errors = [];
  page.on("pageerror", (error) => errors.push(error));
  await page.goto(`${ORIGIN}/`);
  page.errors = errors;
  return page;
}

// Settles the oldest held call of `command`: fulfils with `value`, or rejects with it.
export function settle(page, command, value, { rejected = false } = {}) {
  return page.evaluate(([c, v, r]) => window.__fake.settle(c, v, r), [command, value, rejected]);
}

// Waits until `command` has a held call.
export function held(page, command) {
  return page.waitForFunction((c) => window.__fake.held(c) > 0, command, { timeout: 15_000 });
}

export function answer(page, command, value) {
  return page.evaluate(([c, v]) => window.__fake.answer(c, v), [command, value]);
}

export function sent(page, command) {
  return page.evaluate(
    (c) => window.__fake.calls.filter((call) => call.command === c).map((call) => call.args),
    command,
  );
}

// The text of the first element matching `selector`, once there is one.
export async function textOf(page, selector) {
  const element = page.locator(selector).first();
  await element.waitFor({ timeout: 15_000 });
  return element.textContent();
}

// Waits until the first element matching `selector` has exactly `text`; returns what it has.
export async function waitText(page, selector, text) {
  try {
    await page.waitForFunction(
      ([s, t]) => document.querySelector(s)?.textContent === t,
      [selector, text],
      { timeout: 15_000 },
    );
  } catch {
    // Reported by the caller's expectation, with what is there.
  }
  return page.evaluate((s) => document.querySelector(s)?.textContent ?? null, selector);
}

export const SESSION = {
  account_id: "acc_7f3a9c2e",
  valid_until: "2031-03-14T12:00:00Z",
  active: true,
  last_payment_at: "2026-01-05T12:00:00Z",
};

export const SERVERS = [
  { id: "de-fra", name: "Frankfurt 1", country_code: "DE", city: "Frankfurt" },
  { id: "pt-lis", name: "Lisboa 1", country_code: "PT", city: "Lisboa" },
];

export const DOWN = { connected: false, server_id: null, server_name: null, assigned_ip: null };
export const UP = {
  connected: true,
  server_id: "de-fra",
  server_name: "Frankfurt 1",
  assigned_ip: "10.64.0.2/32",
};
