// Web storage that may be missing or refuse access (private modes, full quota): reads give null,
// writes report their failure to the caller.
export function readStorage(key: string): string | null {
  try {
    return globalThis.localStorage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeStorage(key: string, value: string): void {
  globalThis.localStorage.setItem(key, value);
}

export function removeStorage(key: string): void {
  try {
    globalThis.localStorage?.removeItem(key);
  } catch {
    // nothing to remove from a storage we cannot reach
  }
}
