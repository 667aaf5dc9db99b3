import { cleanup } from '@testing-library/preact';
import { afterEach, vi } from 'vitest';
import { setBridge } from '../src/bridge';

afterEach(() => {
  cleanup();
  setBridge(null);
  localStorage.clear();
  vi.useRealTimers();
});
