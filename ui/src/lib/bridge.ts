// The one module that touches the shell's injected bridge. Every call to the back end and to the
// platform goes through here, so tests replace `window.__KESTREL__` and nothing else.

export interface KestrelBridge {
  invoke(cmd: string, args?: Record<string, unknown> | Uint8Array): Promise<unknown>;
  transformCallback(cb: (value: unknown) => void, once?: boolean): number;
  unregisterCallback(id: number): void;
  convertFileSrc(path: string, protocol?: string): string;
}

declare global {
  interface Window {
    __KESTREL__?: KestrelBridge;
  }
}

export const bridgeMissingText = "The application back end is not available.";

function bridge(): KestrelBridge | undefined {
  return typeof window === "undefined" ? undefined : window.__KESTREL__;
}

export interface BridgeEvent<T> {
  event: string;
  id: number;
  payload: T;
}

export type EventTarget = { kind: "Any" } | { kind: "AnyLabel"; label: string };

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  directory?: boolean;
  multiple?: boolean;
  title?: string;
  filters?: DialogFilter[];
  defaultPath?: string;
}

export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
}

export interface DirEntry {
  name: string;
  isDirectory: boolean;
  isFile: boolean;
  isSymlink: boolean;
}

export function invokeCommand<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const b = bridge();
  if (!b) return Promise.reject(bridgeMissingText);
  return b.invoke(command, args) as Promise<T>;
}

/** Subscribes `handler` to `event`; without a target it hears the event whatever window it is
 * addressed to. Resolves to the function that ends this one subscription. */
export async function listenEvent<T>(
  event: string,
  handler: (event: BridgeEvent<T>) => void,
  target?: string,
): Promise<() => Promise<void>> {
  const b = bridge();
  if (!b) throw bridgeMissingText;
  const handlerId = b.transformCallback((value) => handler(value as BridgeEvent<T>));
  const eventTarget: EventTarget = typeof target === "string" ? { kind: "AnyLabel", label: target } : { kind: "Any" };
  let eventId: number;
  try {
    eventId = await invokeCommand<number>("plugin:event|listen", { event, target: eventTarget, handler: handlerId });
  } catch (error) {
    b.unregisterCallback(handlerId);
    throw error;
  }
  return async () => {
    try {
      await invokeCommand("plugin:event|unlisten", { event, eventId });
    } finally {
      b.unregisterCallback(handlerId);
    }
  };
}

export async function emitEventTo(label: string, event: string, payload: unknown): Promise<void> {
  await invokeCommand("plugin:event|emit_to", { target: { kind: "AnyLabel", label }, event, payload });
}

export function toLocalFileUrl(path: string): string {
  const b = bridge();
  return b ? b.convertFileSrc(path, "asset") : "";
}

export function showOpenDialog(options: OpenDialogOptions): Promise<string | null> {
  return invokeCommand<string | null>("plugin:dialog|open", { options: { ...options } });
}

export function showSaveDialog(options: SaveDialogOptions): Promise<string | null> {
  return invokeCommand<string | null>("plugin:dialog|save", { options: { ...options } });
}

export function listDirectory(path: string): Promise<DirEntry[]> {
  return invokeCommand<DirEntry[]>("plugin:fs|read_dir", { path });
}
