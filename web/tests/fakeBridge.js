import { act } from "@testing-library/react";
import { vi } from "vitest";

// Installs a fake of the shell's bridge. Every call returns a promise that the
// test settles by hand, except for commands given a fixed answer in `auto`.
export function installBridge(auto = {}) {
  const calls = [];
  const invoke = vi.fn((command, args) => {
    const call = { command, args, settled: false };
    const promise = new Promise((resolve, reject) => {
      call.resolve = resolve;
      call.reject = reject;
    });
    calls.push(call);
    if (Object.hasOwn(auto, command)) {
      call.settled = true;
      call.resolve(auto[command]);
    }
    return promise;
  });
  window.__QUELTA__ = { invoke };

  const pending = (command) => {
    const call = calls.find((c) => c.command === command && !c.settled);
    if (!call) throw new Error(`no pending ${command} call; sent: ${names().join(", ")}`);
    call.settled = true;
    return call;
  };
  const names = () => calls.map((c) => c.command);

  return {
    calls,
    invoke,
    names,
    sent: (command) => calls.filter((c) => c.command === command),
    async answer(command, value) {
      const call = pending(command);
      await act(async () => call.resolve(value));
    },
    async fail(command, reason) {
      const call = pending(command);
      await act(async () => call.reject(reason));
    },
  };
}

export function installClipboard(ok = true) {
  const writeText = vi.fn(() => (ok ? Promise.resolve() : Promise.reject(new Error("denied"))));
  Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
  return writeText;
}

export async function advance(ms) {
  await act(() => vi.advanceTimersByTimeAsync(ms));
}

export const appError = (message, code = "network_error") => ({ code, message });
