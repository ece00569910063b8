import { fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { VpnPanel } from "../src/components/VpnPanel.jsx";
import { advance, appError, installBridge } from "./fakeBridge.js";

const SERVERS = [
  { id: "pt-1", name: "Lisboa 1", country_code: "PT", city: "Lisboa" },
  { id: "de-1", name: "Frankfurt 1", country_code: "de", city: "Frankfurt" },
];
const DOWN = { connected: false, server_id: null, server_name: null, assigned_ip: null };
const up = (over = {}) => ({
  connected: true,
  server_id: "de-1",
  server_name: "Frankfurt 1",
  assigned_ip: "10.64.0.7/32",
  ...over,
});

const toggle = () => document.querySelector(".cham");
const statusLine = () => document.querySelector(".vpn__status");
const rates = () => [...document.querySelectorAll(".vpn__rate")].map((r) => r.textContent);
const flags = (bridge) => bridge.sent("set_vpn_state").map((c) => c.args.connected);

async function show({ servers = SERVERS, tunnel = DOWN, active = true } = {}) {
  const bridge = installBridge({ set_vpn_state: null });
  const view = render(<VpnPanel active={active} />);
  await bridge.answer("list_servers", servers);
  await bridge.answer("tunnel_status", tunnel);
  return { bridge, ...view };
}

describe("VpnPanel start", () => {
  it("asks for servers and tunnel together and sends false before they answer", async () => {
    const bridge = installBridge({ set_vpn_state: null });
    render(<VpnPanel active />);
    expect(bridge.names()).toEqual(["list_servers", "tunnel_status", "set_vpn_state"]);
    expect(bridge.sent("set_vpn_state")[0].args).toEqual({ connected: false });
    expect(toggle()).toBeDisabled();
    await bridge.answer("tunnel_status", DOWN);
    // Nothing shows until both have answered.
    expect(document.querySelector(".picker__button")).toBeDisabled();
    await bridge.answer("list_servers", SERVERS);
    expect(document.querySelector(".picker__name")).toHaveTextContent("Lisboa 1");
    expect(toggle()).toBeEnabled();
  });

  it("shows the disconnected panel with the first server selected", async () => {
    const { bridge } = await show();
    expect(toggle()).toHaveClass("cham", "cham--off");
    expect(toggle()).toHaveAttribute("aria-pressed", "false");
    expect(toggle()).toHaveAttribute("type", "button");
    expect([...toggle().children].map((c) => c.className)).toEqual([
      "cham__glow",
      "cham__ring",
      "cham__img",
    ]);
    const img = toggle().querySelector("img");
    expect(img).toHaveAttribute("alt", "");
    expect(img).toHaveAttribute("draggable", "false");
    expect(statusLine()).toHaveTextContent("Disconnected");
    expect(statusLine()).not.toHaveClass("vpn__status--on");
    expect(document.querySelector(".vpn__meta")).toBeNull();
    const box = screen.getByRole("checkbox");
    expect(box).toBeChecked();
    expect(box.closest("label")).toHaveClass("check");
    expect(screen.queryByText(/Inactive account/)).toBeNull();
    expect(flags(bridge)).toEqual([false]);
  });

  it("finds a tunnel already up: its server, no picker, false then true, rates running", async () => {
    vi.useFakeTimers();
    const { bridge } = await show({ tunnel: up() });
    expect(flags(bridge)).toEqual([false, true]);
    expect(toggle()).toHaveClass("cham--on");
    expect(toggle()).toHaveAttribute("aria-pressed", "true");
    expect(statusLine()).toHaveTextContent("Protected");
    expect(statusLine()).toHaveClass("vpn__status--on");
    expect(document.querySelector(".picker")).toBeNull();
    expect(screen.queryByRole("checkbox")).toBeNull();
    const meta = document.querySelector(".vpn__meta");
    expect(meta.querySelector("svg.flag title")).toHaveTextContent("DE");
    expect(within(meta).getByText("Frankfurt 1")).toBeInTheDocument();
    expect(within(meta).getByText("· 10.64.0.7")).toHaveClass("muted");
    expect(rates()).toEqual(["↓ 0 B/s", "↑ 0 B/s"]);
    expect(document.querySelector(".vpn__arrow.vpn__arrow--down")).toHaveTextContent("↓");
    expect(document.querySelector(".vpn__arrow.vpn__arrow--up")).toHaveTextContent("↑");
    await advance(1000);
    expect(bridge.sent("tunnel_stats")).toHaveLength(1);
  });

  it.each([
    ["list_servers", "service error: 502 Bad Gateway"],
    ["tunnel_status", "network error: refused"],
  ])("shows an alert and stays empty when %s fails", async (failing, message) => {
    const bridge = installBridge({ set_vpn_state: null });
    render(<VpnPanel active />);
    const other = failing === "list_servers" ? "tunnel_status" : "list_servers";
    await bridge.answer(other, other === "list_servers" ? SERVERS : up());
    await bridge.fail(failing, appError(message));
    expect(screen.getByRole("alert")).toHaveTextContent(message);
    expect(screen.getByRole("alert")).toHaveClass("alert", "alert--error");
    expect(toggle()).toBeDisabled();
    expect(toggle()).toHaveClass("cham--off");
    expect(document.querySelector(".picker__button")).toBeDisabled();
    expect(screen.getByText("No servers available")).toHaveClass("muted");
    expect(flags(bridge)).toEqual([false]);
  });

  it("disables the picker and the toggle for an empty list", async () => {
    await show({ servers: [] });
    expect(document.querySelector(".picker__button")).toBeDisabled();
    expect(screen.getByText("No servers available")).toBeInTheDocument();
    expect(toggle()).toBeDisabled();
  });

  it.each([
    [{ tunnel: DOWN }, "not connected"],
    [{ tunnel: up() }, "connected"],
  ])("keeps the toggle disabled for an inactive account (%#: %s)", async (setup) => {
    await show({ ...setup, active: false });
    expect(toggle()).toBeDisabled();
    expect(screen.getByText("Inactive account — contact us to activate.")).toHaveClass(
      "vpn__note",
      "muted",
    );
  });

  it.each([
    ["10.64.0.7/32", "· 10.64.0.7"],
    ["10.64.0.0/24", "· 10.64.0.0/24"],
    ["fd00::7/128", "· fd00::7/128"],
  ])("shows the address %s as %s", async (ip, shown) => {
    await show({ tunnel: up({ assigned_ip: ip }) });
    expect(document.querySelector(".vpn__meta .muted")).toHaveTextContent(shown);
  });

  it.each([null, ""])("shows no address for %j", async (ip) => {
    await show({ tunnel: up({ assigned_ip: ip }) });
    expect(document.querySelector(".vpn__meta .muted")).toBeNull();
  });
});

describe("VpnPanel connect and disconnect", () => {
  it("connects with the selection and the kill-switch box", async () => {
    const { bridge } = await show();
    fireEvent.click(screen.getByText("Kill switch — block traffic if the tunnel drops"));
    expect(screen.getByRole("checkbox")).not.toBeChecked();
    fireEvent.click(toggle());
    expect(bridge.sent("connect_tunnel").map((c) => c.args)).toEqual([
      { serverId: "pt-1", killSwitch: false },
    ]);
    expect(toggle()).toHaveClass("cham--busy");
    expect(toggle()).toBeDisabled();
    expect(statusLine()).toHaveTextContent("Connecting…");
    expect(document.querySelector(".picker__button")).toBeDisabled();
    expect(screen.getByRole("checkbox")).toBeDisabled();
    fireEvent.click(toggle());
    expect(bridge.sent("connect_tunnel")).toHaveLength(1);

    await bridge.answer("connect_tunnel", up({ server_id: "pt-1", server_name: "Lisboa 1" }));
    expect(toggle()).toHaveClass("cham--on");
    expect(statusLine()).toHaveTextContent("Protected");
    expect(flags(bridge)).toEqual([false, true]);
  });

  it("stays disconnected with an alert when connecting fails; the next attempt clears it", async () => {
    const { bridge } = await show();
    fireEvent.click(screen.getByRole("checkbox"));
    fireEvent.click(toggle());
    await bridge.fail("connect_tunnel", appError("account is not active", "account_inactive"));
    expect(screen.getByRole("alert")).toHaveTextContent("account is not active");
    expect(toggle()).toHaveClass("cham--off");
    expect(statusLine()).toHaveTextContent("Disconnected");
    expect(document.querySelector(".picker__name")).toHaveTextContent("Lisboa 1");
    expect(screen.getByRole("checkbox")).not.toBeChecked();
    expect(flags(bridge)).toEqual([false]);

    fireEvent.click(toggle());
    expect(screen.queryByRole("alert")).toBeNull();
    expect(bridge.sent("connect_tunnel")[1].args).toEqual({ serverId: "pt-1", killSwitch: false });
  });

  it("shows whatever status the connect returns", async () => {
    const { bridge } = await show();
    fireEvent.click(toggle());
    await bridge.answer("connect_tunnel", DOWN);
    expect(toggle()).toHaveClass("cham--off");
    expect(flags(bridge)).toEqual([false]);
  });

  it("disconnects, staying connected with an alert when that fails", async () => {
    const { bridge } = await show({ tunnel: up() });
    fireEvent.click(toggle());
    expect(bridge.names()).toContain("disconnect_tunnel");
    expect(toggle()).toHaveClass("cham--busy");
    expect(statusLine()).toHaveTextContent("Disconnecting…");
    expect(statusLine()).toHaveClass("vpn__status--on");
    await bridge.fail("disconnect_tunnel", appError("tunnel error: wg-quick failed", "tunnel_error"));
    expect(screen.getByRole("alert")).toHaveTextContent("tunnel error: wg-quick failed");
    expect(toggle()).toHaveClass("cham--on");

    fireEvent.click(toggle());
    expect(screen.queryByRole("alert")).toBeNull();
    await bridge.answer("disconnect_tunnel", DOWN);
    expect(toggle()).toHaveClass("cham--off");
    expect(flags(bridge)).toEqual([false, true, false]);
    // The kill-switch box kept its state through the connection.
    expect(screen.getByRole("checkbox")).toBeChecked();
  });

  it("keeps the unlisted server of a tunnel selected after disconnecting", async () => {
    const { bridge } = await show({
      tunnel: up({ server_id: "gone-1", server_name: "Old server" }),
    });
    expect(document.querySelector(".vpn__meta .flag")).toBeNull();
    expect(screen.getByText("Old server")).toBeInTheDocument();
    fireEvent.click(toggle());
    await bridge.answer("disconnect_tunnel", DOWN);
    expect(document.querySelector(".picker__button")).toHaveTextContent("No servers available");
    expect(document.querySelector(".picker__button")).toBeEnabled();
    expect(toggle()).toBeEnabled();
    fireEvent.click(toggle());
    expect(bridge.sent("connect_tunnel")[0].args).toEqual({ serverId: "gone-1", killSwitch: true });
  });

  it("drops answers that come after the panel has gone", async () => {
    const errors = vi.spyOn(console, "error");
    const { bridge, unmount } = await show();
    fireEvent.click(toggle());
    unmount();
    await bridge.answer("connect_tunnel", up());
    expect(errors).not.toHaveBeenCalled();
    expect(flags(bridge)).toEqual([false]);
  });
});

describe("VpnPanel rates", () => {
  const stats = (rx, tx) => ({ rx_bytes: rx, tx_bytes: tx });

  it("derives rates from successive samples, ignoring nulls, rejections and falling counters", async () => {
    vi.useFakeTimers();
    const { bridge } = await show({ tunnel: up() });
    await advance(999);
    expect(bridge.sent("tunnel_stats")).toHaveLength(0);

    await advance(1);
    await bridge.answer("tunnel_stats", stats(10_000, 5_000)); // baseline only
    expect(rates()).toEqual(["↓ 0 B/s", "↑ 0 B/s"]);

    await advance(1000);
    await bridge.answer("tunnel_stats", stats(10_000 + 1536, 5_000 + 512));
    expect(rates()).toEqual(["↓ 1.5 KB/s", "↑ 512 B/s"]);

    await advance(1000);
    await bridge.answer("tunnel_stats", null);
    expect(rates()).toEqual(["↓ 1.5 KB/s", "↑ 512 B/s"]);

    await advance(1000);
    await bridge.fail("tunnel_stats", appError("tunnel error: gone", "tunnel_error"));
    expect(rates()).toEqual(["↓ 1.5 KB/s", "↑ 512 B/s"]);

    // Three seconds since the last good sample: the mean over that interval.
    await advance(1000);
    await bridge.answer("tunnel_stats", stats(11_536 + 3 * 2048, 100));
    expect(rates()).toEqual(["↓ 2.0 KB/s", "↑ 0 B/s"]);
  });

  it("lets ticks overlap and applies answers in the order they arrive", async () => {
    vi.useFakeTimers();
    const { bridge } = await show({ tunnel: up() });
    await advance(2000);
    expect(bridge.sent("tunnel_stats")).toHaveLength(2);
    await bridge.answer("tunnel_stats", stats(0, 0));
    await advance(500);
    await bridge.answer("tunnel_stats", stats(1024, 0)); // half a second later
    expect(rates()[0]).toBe("↓ 2.0 KB/s");
  });

  it("stops polling and zeroes the rates when the tunnel goes down or the panel goes", async () => {
    vi.useFakeTimers();
    const { bridge, unmount } = await show({ tunnel: up() });
    await advance(1000);
    await bridge.answer("tunnel_stats", stats(0, 0));
    await advance(1000);
    await bridge.answer("tunnel_stats", stats(4096, 4096));
    expect(rates()).toEqual(["↓ 4.0 KB/s", "↑ 4.0 KB/s"]);

    fireEvent.click(toggle());
    await bridge.answer("disconnect_tunnel", DOWN);
    await advance(5000);
    expect(bridge.sent("tunnel_stats")).toHaveLength(2);

    fireEvent.click(toggle());
    await bridge.answer("connect_tunnel", up());
    expect(rates()).toEqual(["↓ 0 B/s", "↑ 0 B/s"]);
    await advance(1000);
    expect(bridge.sent("tunnel_stats")).toHaveLength(3);
    unmount();
    await advance(5000);
    expect(bridge.sent("tunnel_stats")).toHaveLength(3);
  });
});
