import { defineConfig, mergeConfig } from 'vitest/config';
import { sharedConfig } from './tools/build-config';

// The unit tests read dates in London time and the British locale.
process.env.TZ = 'Europe/London';
process.env.LANG = 'en_GB.UTF-8';

// The window's page, built into dist/ (index.html, quillmere.svg, one
// script, one stylesheet), which the application embeds.
export default defineConfig(
  mergeConfig(sharedConfig(), {
    build: {
      outDir: 'dist',
      emptyOutDir: true,
      modulePreload: false,
      assetsInlineLimit: 0,
    },
    test: {
      projects: [
        {
          extends: true,
          test: {
            name: 'unit',
            include: ['test/unit/**/*.test.{ts,tsx}'],
            environment: 'node',
          },
        },
        {
          extends: true,
          test: {
            name: 'browser',
            include: ['test/browser/**/*.spec.ts'],
            environment: 'node',
            testTimeout: 60_000,
            hookTimeout: 90_000,
            maxWorkers: 3,
            minWorkers: 1,
          },
        },
        {
          extends: true,
          test: {
            name: 'bench',
            include: ['bench/**/*.bench.ts'],
            environment: 'node',
            hookTimeout: 90_000,
          },
        },
      ],
    },
  }),
);
