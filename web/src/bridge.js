// The one road to the native side: the shell's page-side bridge.

export function invokeCommand(command, args = {}) {
  try {
    return window.__QUELTA__.invoke(command, args);
  } catch (err) {
    // A missing bridge fails like any other call, as a rejection.
    return Promise.reject(err);
  }
}

const UNEXPECTED = "Ocorreu um erro inesperado.";

export function errorText(reason) {
  if (reason !== null && typeof reason === "object" && "code" in reason && "message" in reason) {
    return String(reason.message);
  }
  if (reason instanceof Error) return reason.message;
  return UNEXPECTED;
}
