// What the page's build and the gallery's build share: relative addresses,
// Preact's JSX runtime through esbuild, the web site's address and the
// words for this computer as constants, and the product icon written beside
// the page.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import type { Plugin, UserConfig } from 'vite';
import { quillmereSvg } from './icon';

export const defaultSiteUrl = 'https://quillmere.example';

/** How texts name this computer and the tray's menu ("Mac" and "the menu bar" on macOS). */
export interface ComputerWords {
  computer: string;
  trayMenu: string;
}

/**
 * The words the build chose from the application's configuration
 * (QUILLMERE_COMPUTER, QUILLMERE_TRAY_MENU); run by hand, those of this
 * machine's platform, read from the same file.
 */
export function computerWords(): ComputerWords {
  const { QUILLMERE_COMPUTER: computer, QUILLMERE_TRAY_MENU: trayMenu } = process.env;
  if (computer && trayMenu) return { computer, trayMenu };
  const config = JSON.parse(readFileSync(resolve(import.meta.dirname, '../../quillmere-app/config.json'), 'utf8'));
  return config.computerWords[process.platform === 'darwin' ? 'macOS' : 'other'];
}

function productIcon(): Plugin {
  return {
    name: 'quillmere-icon',
    apply: 'build',
    generateBundle() {
      this.emitFile({ type: 'asset', fileName: 'quillmere.svg', source: quillmereSvg() });
    },
  };
}

export function sharedConfig(): UserConfig {
  const site = process.env.QUILLMERE_SITE_URL || defaultSiteUrl;
  return {
    base: './',
    publicDir: false,
    esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
    define: { __QUILLMERE_SITE__: JSON.stringify(site), __QUILLMERE_WORDS__: JSON.stringify(computerWords()) },
    plugins: [productIcon()],
  };
}
