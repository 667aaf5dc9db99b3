// The page's local storage. A storage that cannot be read or written (switched off, full) leaves
// the page on its defaults instead of failing.
export function readStored(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeStored(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // Nothing to do: the setting lives on for this page load.
  }
}
