import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { AppRoot } from "../src/components/AppRoot.jsx";
import { advance, appError, installBridge, installClipboard } from "./fakeBridge.js";

const NO_TUNNEL = { connected: false, server_id: null, server_name: null, assigned_ip: null };
// The panel inside the dashboard gets answers at once; these tests are about the views around it.
const PANEL = { list_servers: [], tunnel_status: NO_TUNNEL, set_vpn_state: null };

const session = (over = {}) => ({
  account_id: "acc_1f2e3d",
  valid_until: "2026-03-14T12:00:00Z",
  active: true,
  last_payment_at: "2025-12-01T09:30:00Z",
  ...over,
});

const button = (name) => screen.getByRole("button", { name });
const main = () => document.querySelector(".app__main");

async function start(result = null) {
  const bridge = installBridge(PANEL);
  render(<AppRoot />);
  expect(bridge.names()).toEqual(["session_status"]);
  expect(within(main()).getByText("Loading…")).toHaveClass("center", "muted");
  await bridge.answer("session_status", result);
  return bridge;
}

async function toLogin() {
  const bridge = await start();
  fireEvent.click(button("I already have an account number"));
  return bridge;
}

describe("AppRoot", () => {
  it("draws the header with the mark and the wordmark", async () => {
    await start();
    const header = document.querySelector(".app > header.app__header");
    const mark = within(header).getByRole("img", { name: "QueltaVPN" });
    expect(mark.getAttribute("src")).toMatch(/quelta-mark.*\.png$/);
    expect(mark).toHaveStyle({ height: "26px", display: "block" });
    expect(header.querySelector(".app__wordmark").textContent).toBe("QueltaVPN");
    expect(header.querySelector(".app__wordmark-accent").textContent).toBe("VPN");
    expect(document.querySelector(".app > main.app__main")).not.toBeNull();
  });

  it.each([
    ["fulfils with null", (b) => b.answer("session_status", null)],
    ["rejects", (b) => b.fail("session_status", appError("network error: down"))],
  ])("shows the choice with no alert when session_status %s", async (_, settle) => {
    const bridge = installBridge(PANEL);
    render(<AppRoot />);
    await settle(bridge);
    expect(document.querySelector(".onboarding")).not.toBeNull();
    expect(button("Create new account")).toHaveClass("btn", "btn--primary", "btn--lg");
    expect(button("I already have an account number")).toHaveClass("btn", "btn--ghost");
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getByRole("heading", { level: 1, name: "Privacy made simple" })).toHaveClass(
      "onboarding__title",
    );
  });

  it("shows the dashboard, with the panel on top, for a stored session", async () => {
    await start(session());
    const dashboard = document.querySelector(".dashboard");
    expect(dashboard.firstElementChild).toHaveClass("vpn");
    expect(screen.queryByText("Loading…")).toBeNull();
  });

  it("refresh shows the loading view, then reads the session and the panel again", async () => {
    const bridge = await start(session());
    fireEvent.click(button("Refresh"));
    expect(screen.getByText("Loading…")).toBeInTheDocument();
    expect(document.querySelector(".dashboard")).toBeNull();
    await bridge.answer("session_status", session({ active: false }));
    expect(screen.getByText("Inactive")).toHaveClass("pill", "pill--warn");
    expect(bridge.sent("list_servers")).toHaveLength(2);
    expect(bridge.sent("tunnel_status")).toHaveLength(2);
  });

  it("refresh ending in a rejection signs the page out", async () => {
    const bridge = await start(session());
    fireEvent.click(button("Refresh"));
    await bridge.fail("session_status", appError("service error: 500 Internal Server Error"));
    expect(button("Create new account")).toBeInTheDocument();
    expect(screen.queryByRole("alert")).toBeNull();
  });
});

describe("OnboardingView", () => {
  it("switches between the two modes, clearing the error but keeping the number", async () => {
    const bridge = await toLogin();
    const field = screen.getByLabelText("Account number");
    expect(field).toHaveFocus();
    fireEvent.change(field, { target: { value: "1234" } });
    fireEvent.click(button("Sign in"));
    await bridge.fail("login", appError("invalid account number", "invalid_account_number"));
    expect(screen.getByRole("alert")).toHaveTextContent("invalid account number");
    expect(screen.getByRole("alert")).toHaveClass("alert", "alert--error");

    fireEvent.click(button("Back"));
    expect(screen.queryByRole("alert")).toBeNull();
    expect(button("Create new account")).toBeInTheDocument();
    fireEvent.click(button("I already have an account number"));
    expect(screen.getByLabelText("Account number")).toHaveValue("1234");
    expect(screen.getByLabelText("Account number")).toHaveFocus();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("gives the number field its input settings", async () => {
    await toLogin();
    const field = screen.getByLabelText("Account number");
    expect(field.closest("label")).toHaveClass("field");
    expect(screen.getByText("Account number")).toHaveClass("field__label");
    expect(field).toHaveClass("field__input", "mono");
    expect(field).toHaveAttribute("type", "text");
    expect(field).toHaveAttribute("inputmode", "numeric");
    expect(field).toHaveAttribute("autocomplete", "off");
    expect(field).toHaveAttribute("autocapitalize", "off");
    expect(field).toHaveAttribute("spellcheck", "false");
    expect(field).toHaveAttribute("placeholder", "1234 5678 9012 3456");
    expect(field.closest("form")).toHaveClass("stack");
    expect(button("Back")).toHaveAttribute("type", "button");
  });

  it("keeps the submit button disabled for a blank number, and Enter sends nothing", async () => {
    const bridge = await toLogin();
    expect(button("Sign in")).toBeDisabled();
    fireEvent.change(screen.getByLabelText("Account number"), { target: { value: "   " } });
    expect(button("Sign in")).toBeDisabled();
    fireEvent.submit(screen.getByLabelText("Account number").closest("form"));
    expect(bridge.sent("login")).toEqual([]);
  });

  it("sends the number trimmed at both ends only, and is busy while it is out", async () => {
    const bridge = await toLogin();
    fireEvent.change(screen.getByLabelText("Account number"), {
      target: { value: " 4921-8873 0215-6634 " },
    });
    fireEvent.submit(screen.getByLabelText("Account number").closest("form"));
    expect(bridge.sent("login").map((c) => c.args)).toEqual([{ number: "4921-8873 0215-6634" }]);
    expect(button("Signing in…")).toBeDisabled();
    expect(button("Back")).toBeDisabled();
    fireEvent.submit(screen.getByLabelText("Account number").closest("form"));
    expect(bridge.sent("login")).toHaveLength(1);

    await bridge.answer("login", session());
    expect(document.querySelector(".dashboard")).not.toBeNull();
  });

  it("creates an account: busy while out, an alert on rejection, the reveal on success", async () => {
    const bridge = await start();
    fireEvent.click(button("Create new account"));
    expect(button("Creating…")).toBeDisabled();
    expect(button("I already have an account number")).toBeDisabled();
    fireEvent.click(button("Creating…"));
    expect(bridge.sent("create_account")).toHaveLength(1);
    await bridge.fail("create_account", appError("network error: timed out"));
    expect(screen.getByRole("alert")).toHaveTextContent("network error: timed out");
    expect(button("Create new account")).toBeEnabled();

    fireEvent.click(button("Create new account"));
    expect(screen.queryByRole("alert")).toBeNull();
    await bridge.answer("create_account", {
      account_number: "4921887302156634",
      session: session(),
    });
    expect(screen.getByRole("heading", { level: 1, name: "Your account is ready" })).toHaveClass(
      "reveal__title",
    );
  });

  it("shows the fixed text for a rejection that is not an error object", async () => {
    const bridge = await toLogin();
    fireEvent.change(screen.getByLabelText("Account number"), { target: { value: "1" } });
    fireEvent.click(button("Sign in"));
    await bridge.fail("login", "invalid args `number` for command `login`: nope");
    expect(screen.getByRole("alert")).toHaveTextContent("Ocorreu um erro inesperado.");
  });
});

describe("RevealView", () => {
  async function reveal(ok = true) {
    const writeText = installClipboard(ok);
    const bridge = await start();
    fireEvent.click(button("Create new account"));
    await bridge.answer("create_account", {
      account_number: "4921887302156634",
      session: session({ account_id: "acc_new" }),
    });
    return { bridge, writeText };
  }

  it("shows the number in groups of four and copies it bare", async () => {
    vi.useFakeTimers();
    const { writeText } = await reveal();
    // A named group: ARIA gives a plain block no name of its own.
    const box = screen.getByRole("group", { name: "Account number" });
    expect(box).toHaveClass("reveal__number", "mono");
    expect(box).toHaveTextContent("4921 8873 0215 6634");

    fireEvent.click(button("Copy number"));
    await act(async () => {});
    expect(writeText).toHaveBeenCalledWith("4921887302156634");
    expect(button("Copied ✓")).toHaveClass("btn", "btn--ghost");
    await advance(1999);
    expect(button("Copied ✓")).toBeInTheDocument();
    await advance(1);
    expect(button("Copy number")).toBeInTheDocument();
  });

  it("leaves the label alone when the clipboard refuses", async () => {
    vi.useFakeTimers();
    const { writeText } = await reveal(false);
    fireEvent.click(button("Copy number"));
    await act(async () => {});
    expect(writeText).toHaveBeenCalled();
    expect(button("Copy number")).toBeInTheDocument();
  });

  it("enables continue only while the box is ticked, then shows the dashboard", async () => {
    await reveal();
    const continueButton = button("Continue");
    expect(continueButton).toHaveClass("btn", "btn--primary", "btn--lg");
    expect(continueButton).toBeDisabled();
    const text = screen.getByText("I have saved my account number somewhere safe.");
    expect(text.closest("label")).toHaveClass("check");
    fireEvent.click(text);
    expect(screen.getByRole("checkbox")).toBeChecked();
    expect(continueButton).toBeEnabled();
    fireEvent.click(screen.getByRole("checkbox"));
    expect(continueButton).toBeDisabled();
    fireEvent.click(screen.getByRole("checkbox"));
    fireEvent.click(continueButton);
    expect(screen.getByText("acc_new")).toHaveClass("mono", "idrow__value");
  });
});

describe("DashboardView", () => {
  const rows = () => [...document.querySelectorAll(".card .card__row")];

  it.each([
    [null, 3],
    ["", 3],
    ["2025-12-01T09:30:00Z", 4],
  ])("last_payment_at %j gives %d rows", async (last, count) => {
    await start(session({ last_payment_at: last }));
    expect(rows()).toHaveLength(count);
    expect(screen.queryByText("Last payment") !== null).toBe(count === 4);
  });

  it("shows the account card for an active account", async () => {
    await start(session({ valid_until: "sometime soon" }));
    const [state, valid, , id] = rows();
    expect(document.querySelector(".card").tagName).toBe("SECTION");
    expect(within(state).getByText("Account status")).toHaveClass("muted");
    expect(within(state).getByText("Active")).toHaveClass("pill", "pill--ok");
    expect(within(valid).getByText("sometime soon")).toBeInTheDocument();
    expect(id).toHaveClass("card__row", "card__row--stack");
    expect(within(id).getByText("Account ID")).toHaveClass("muted");
    expect(id.querySelector(".idrow .idrow__value").textContent).toBe("acc_1f2e3d");
    expect(screen.queryByText(/Your account is inactive/)).toBeNull();
    expect(button("Refresh")).toHaveClass("btn", "btn--ghost");
    expect(button("Sign out")).toHaveClass("btn", "btn--danger-ghost");
    expect(button("Refresh").parentElement).toHaveClass("dashboard__actions");
  });

  it("warns about an inactive account", async () => {
    await start(session({ active: false }));
    expect(screen.getByText("Inactive")).toHaveClass("pill", "pill--warn");
    expect(
      screen.getByText("Your account is inactive. Add time to enable the connection."),
    ).toHaveClass("alert", "alert--warn");
    expect(screen.getByText("Inactive account — contact us to activate.")).toHaveClass(
      "vpn__note",
      "muted",
    );
  });

  it("copies the account id, showing ✓ for 2,000 ms after the first of two copies", async () => {
    vi.useFakeTimers();
    const writeText = installClipboard();
    await start(session());
    const copy = button("Copy");
    expect(copy).toHaveClass("idrow__copy");
    expect(copy).toHaveTextContent("⧉");
    expect(copy).toHaveAttribute("title", "Copy");

    fireEvent.click(copy);
    await act(async () => {});
    expect(writeText).toHaveBeenCalledWith("acc_1f2e3d");
    expect(copy).toHaveTextContent("✓");
    expect(copy).toHaveAttribute("title", "Copied");
    expect(copy).toHaveAccessibleName("Copy");
    await advance(1000);
    fireEvent.click(copy);
    await act(async () => {});
    await advance(1000);
    expect(copy).toHaveTextContent("⧉");
    expect(copy).toHaveAttribute("title", "Copy");
  });

  it("leaves the copy button alone when the clipboard refuses", async () => {
    installClipboard(false);
    await start(session());
    fireEvent.click(button("Copy"));
    await act(async () => {});
    expect(button("Copy")).toHaveTextContent("⧉");
  });

  it("stays signed in with no message when logout fails", async () => {
    const bridge = await start(session());
    fireEvent.click(button("Sign out"));
    expect(button("Sign out")).toBeDisabled();
    expect(button("Refresh")).toBeDisabled();
    await bridge.fail("logout", appError("secure storage error: locked", "secure_store_error"));
    expect(button("Sign out")).toBeEnabled();
    expect(button("Refresh")).toBeEnabled();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("signs out to a fresh choice and clears the tray's connected state", async () => {
    const bridge = await start(session());
    fireEvent.click(button("Sign out"));
    const flagsBefore = bridge.sent("set_vpn_state").length;
    await bridge.answer("logout", null);
    expect(button("Create new account")).toBeEnabled();
    expect(screen.queryByRole("textbox")).toBeNull();
    const flags = bridge.sent("set_vpn_state");
    expect(flags.slice(flagsBefore).map((c) => c.args)).toEqual([{ connected: false }]);
  });
});
