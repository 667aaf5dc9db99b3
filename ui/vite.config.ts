import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vitest/config';

// The application's name, version and provider site come from the one configuration file that the
// C++ build compiles in, so the page and the program can never disagree about them.
const configPath = fileURLToPath(new URL('../src/shell/app_config.json', import.meta.url));

interface PageConfig {
  version: string;
  serviceSite: string;
}

function readPageConfig(): PageConfig {
  const app = JSON.parse(readFileSync(configPath, 'utf8')) as Record<string, unknown>;
  if (typeof app.version !== 'string' || typeof app.serviceSite !== 'string') {
    throw new Error(`${configPath} must name the version and the service site`);
  }
  return { version: app.version, serviceSite: app.serviceSite };
}

const page = readPageConfig();

export default defineConfig({
  define: {
    __APP_VERSION__: JSON.stringify(page.version),
    __SERVICE_HOST__: JSON.stringify(new URL(page.serviceSite).host),
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    cssCodeSplit: false,
    modulePreload: false,
    // Nothing is written into the sheet or the script: every flag of the flag set, like each
    // picture, is a file of its own, which the web view fetches only when a row shows that flag.
    // The sheet keeps the flag set's rules alone and stays small enough to read before the first
    // paint.
    assetsInlineLimit: 0,
    rollupOptions: {
      output: {
        // The one style sheet is named after the entry page, like the one script.
        assetFileNames: (asset) =>
          asset.names.some((name) => name.endsWith('.css'))
            ? 'assets/index-[hash][extname]'
            : 'assets/[name]-[hash][extname]',
      },
    },
  },
  test: {
    environment: 'happy-dom',
    // The page runs in a Windows web view; its tests see the same platform.
    environmentOptions: {
      happyDOM: {
        settings: {
          navigator: {
            userAgent:
              'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Edg/120.0',
          },
        },
      },
    },
    include: ['tests/**/*.test.{ts,tsx}'],
    // The suite shares the machine with the C++ tests; a loaded machine must not fail a test that
    // waits for nothing but its own fake timers and renders.
    testTimeout: 30_000,
    setupFiles: ['tests/setup.ts'],
  },
});
