import { afterEach, describe, expect, it, vi } from "vitest";
import { errorText, invokeCommand } from "../src/bridge.js";
import { formatDate, formatRate, groupInFours } from "../src/format.js";
import { LANGUAGES, TEXTS, pickLanguage, translate } from "../src/i18n.js";
import { EXPECTED_TEXTS } from "./expectedTexts.js";

function setLanguageTag(tag) {
  Object.defineProperty(navigator, "language", { value: tag, configurable: true });
}

afterEach(() => {
  delete navigator.language; // back to jsdom's own getter
});

describe("invokeCommand", () => {
  it("hands command and arguments to the bridge and returns its promise unchanged", () => {
    const promise = Promise.resolve(42);
    const invoke = vi.fn(() => promise);
    window.__QUELTA__ = { invoke };
    expect(invokeCommand("connect_tunnel", { serverId: "a", killSwitch: true })).toBe(promise);
    expect(invokeCommand("list_servers")).toBe(promise);
    expect(invoke.mock.calls).toEqual([
      ["connect_tunnel", { serverId: "a", killSwitch: true }],
      ["list_servers", {}],
    ]);
  });

  it("rejects with a script error when there is no bridge", async () => {
    const reason = await invokeCommand("tunnel_status").catch((e) => e);
    expect(reason).toBeInstanceOf(Error);
    expect(errorText(reason)).toBe(reason.message);
  });
});

describe("errorText", () => {
  const fallback = "Ocorreu um erro inesperado.";
  class Inherited {}
  Inherited.prototype.code = "x";
  Inherited.prototype.message = "from the prototype";

  it.each([
    ["an error object", { code: "tunnel_error", message: "tunnel error: boom" }, "tunnel error: boom"],
    ["any code at all", { code: "", message: "account is not active" }, "account is not active"],
    ["inherited members", new Inherited(), "from the prototype"],
    ["a script error", new TypeError("bridge gone"), "bridge gone"],
    ["a message without a code", { message: "no code" }, fallback],
    ["a plain text", "Command nope not found", fallback],
    ["null", null, fallback],
    ["undefined", undefined, fallback],
    ["a number", 7, fallback],
  ])("%s", (_, reason, shown) => {
    expect(errorText(reason)).toBe(shown);
  });
});

describe("language", () => {
  it.each([
    ["pt-BR", "pt"],
    ["DE-at", "de"],
    ["es", "es"],
    ["fr-CA", "fr"],
    ["en-GB", "en"],
    ["zh-CN", "en"],
    ["e", "en"],
    ["", "en"],
    [undefined, "en"],
  ])("tag %s chooses %s", (tag, code) => {
    setLanguageTag(tag);
    expect(pickLanguage()).toBe(code);
  });

  it("is chosen once when the module loads and used by translate", async () => {
    setLanguageTag("de-AT");
    vi.resetModules();
    const german = await import("../src/i18n.js");
    expect(german.language).toBe("de");
    expect(german.translate("ob.login")).toBe("Anmelden");
    setLanguageTag("pt-PT");
    // Already loaded: a later change of the tag does not switch the page.
    expect(german.translate("ob.login")).toBe("Anmelden");
  });

  it("translate falls back to the key itself", () => {
    expect(translate("loading")).toBe("Loading…");
    expect(translate("no.such.key")).toBe("no.such.key");
    expect(translate("constructor")).toBe("constructor");
  });

  it("has the same 37 keys in all five tables", () => {
    const keys = Object.keys(TEXTS.en).sort();
    expect(keys).toHaveLength(37);
    expect(Object.keys(TEXTS).sort()).toEqual([...LANGUAGES].sort());
    for (const lang of LANGUAGES) expect(Object.keys(TEXTS[lang]).sort()).toEqual(keys);
  });

  // Every text of every table, letter for letter (the ellipsis, dash and check mark as single
  // characters included), against a table kept apart from the page's own.
  it.each(LANGUAGES)("has every %s text exactly", (lang) => {
    expect(TEXTS[lang]).toEqual(EXPECTED_TEXTS[lang]);
  });
});

describe("groupInFours", () => {
  it.each([
    ["", ""],
    ["1234", "1234"],
    ["12345", "1234 5"],
    ["1234567890123456", "1234 5678 9012 3456"],
    ["12345678", "1234 5678"],
    ["12 345678", "12 3 4567 8"],
  ])("%j → %j", (text, shown) => {
    expect(groupInFours(text)).toBe(shown);
  });
});

describe("formatDate", () => {
  it("shows a parsable date in long form, date only", () => {
    const text = "2026-03-14T12:00:00Z";
    const expected = new Intl.DateTimeFormat(undefined, { dateStyle: "long" }).format(new Date(text));
    expect(formatDate(text)).toBe(expected);
    expect(formatDate(text)).toContain("2026");
    expect(formatDate(text)).not.toMatch(/\d:\d/);
  });

  it.each(["not a date", "", "2026-13-45"])("shows %j as it came", (text) => {
    expect(formatDate(text)).toBe(text);
  });
});

describe("formatRate", () => {
  it.each([
    [0, "0 B/s"],
    [-5, "0 B/s"],
    [-1e9, "0 B/s"],
    [512.4, "512 B/s"],
    [512.5, "513 B/s"],
    [1023.5, "1024 B/s"],
    [1024, "1.0 KB/s"],
    [1536, "1.5 KB/s"],
    [10239, "10.0 KB/s"],
    [10240, "10 KB/s"],
    [1048575, "1024 KB/s"],
    [1048576, "1.0 MB/s"],
    [1024 ** 3, "1.0 GB/s"],
    [1024 ** 4, "1024 GB/s"],
    [1024 ** 5, "1048576 GB/s"],
  ])("%d B/s shows as %s", (value, shown) => {
    expect(formatRate(value)).toBe(shown);
  });
});
