// Whether the page runs on Windows, told by the browser's user agent. Worked out once, at load.
export function detectOnWindows(userAgent: string): boolean {
  return userAgent.toLowerCase().includes('windows');
}

export const onWindows = detectOnWindows(typeof navigator === 'undefined' ? '' : navigator.userAgent);
