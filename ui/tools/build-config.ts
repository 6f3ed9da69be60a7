// What the page's build and the gallery's build share: relative addresses,
// Preact's JSX runtime through esbuild, the web site's address as a
// constant, and the product icon written beside the page.
import type { Plugin, UserConfig } from 'vite';
import { quillmereSvg } from './icon';

export const defaultSiteUrl = 'https://quillmere.example';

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
    define: { __QUILLMERE_SITE__: JSON.stringify(site) },
    plugins: [productIcon()],
  };
}
