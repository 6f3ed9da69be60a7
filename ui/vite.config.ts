import { availableParallelism } from 'node:os';
import { defineConfig, mergeConfig } from 'vitest/config';
import { sharedConfig } from './tools/build-config';

// The unit tests read dates in London time and the British locale.
process.env.TZ = 'Europe/London';
process.env.LANG = 'en_GB.UTF-8';

// Each browser worker drives a Chromium of its own, which takes about a core
// while a test runs: one worker per two cores the process may use (taskset
// counts), at least one and at most three.
const browserWorkers = Math.min(3, Math.max(1, Math.floor(availableParallelism() / 2)));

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
            // A worker runs its files one after another in one process and
            // keeps its Chromium for all of them (test/support/browser.ts).
            isolate: false,
            maxWorkers: browserWorkers,
            // A page under a loaded machine may take seconds to settle;
            // polls end as soon as their condition holds.
            expect: { poll: { timeout: 10_000 } },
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
