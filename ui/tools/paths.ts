// Where the built page, the gallery and the screenshots live. CMake passes
// its build folder; run by hand, the repository's build/ is used.
import { resolve } from 'node:path';

export const uiDir = resolve(import.meta.dirname, '..');

export function buildDir(): string {
  return process.env.QUILLMERE_BUILD_DIR || resolve(uiDir, '../build');
}

export function galleryDir(): string {
  return resolve(buildDir(), 'ui-gallery');
}

export function distDir(): string {
  return resolve(uiDir, 'dist');
}

export function screenshotsDir(): string {
  return resolve(buildDir(), 'screenshots/ui');
}
