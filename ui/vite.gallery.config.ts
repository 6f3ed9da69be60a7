import { resolve } from 'node:path';
import { defineConfig, mergeConfig } from 'vite';
import { sharedConfig } from './tools/build-config';
import { galleryDir } from './tools/paths';

// The kit gallery, for the browser tests only: built into the build folder,
// never into dist/.
export default defineConfig(
  mergeConfig(sharedConfig(), {
    root: resolve(import.meta.dirname, 'gallery'),
    build: {
      outDir: galleryDir(),
      emptyOutDir: true,
      modulePreload: false,
    },
  }),
);
