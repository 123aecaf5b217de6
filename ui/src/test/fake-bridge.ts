import type { KestrelBridge } from "../lib/bridge";

export interface Call {
  cmd: string;
  args: unknown;
}

/** A stand-in for the shell's bridge: records every call and answers from `replies`. A reply that
 * is a function is called with the arguments; one that throws rejects the call. */
export function installFakeBridge(replies: Record<string, unknown> = {}) {
  const calls: Call[] = [];
  const callbacks = new Map<number, (value: unknown) => void>();
  let nextCallback = 1;
  let nextEvent = 1;
  const listeners = new Map<number, { event: string; handler: number }>();
  const bridge: KestrelBridge = {
    async invoke(cmd, args) {
      calls.push({ cmd, args });
      if (cmd === "plugin:event|listen") {
        const a = args as { event: string; handler: number };
        const id = nextEvent++;
        listeners.set(id, { event: a.event, handler: a.handler });
        return id;
      }
      if (cmd === "plugin:event|unlisten") {
        listeners.delete((args as { eventId: number }).eventId);
        return null;
      }
      const reply = replies[cmd];
      return typeof reply === "function" ? (reply as (a: unknown) => unknown)(args) : (reply ?? null);
    },
    transformCallback(cb) {
      const id = nextCallback++;
      callbacks.set(id, cb);
      return id;
    },
    unregisterCallback(id) {
      callbacks.delete(id);
    },
    convertFileSrc(path, protocol = "asset") {
      return `${protocol}://localhost/${encodeURIComponent(path)}`;
    },
  };
  window.__KESTREL__ = bridge;
  return {
    calls,
    callbacks,
    /** Delivers an event as the shell does: to every listener of that name. */
    emit(event: string, payload: unknown) {
      for (const [id, l] of listeners) if (l.event === event) callbacks.get(l.handler)?.({ event, id, payload });
    },
    argsOf(cmd: string) {
      return calls.filter((c) => c.cmd === cmd).map((c) => c.args);
    },
  };
}
