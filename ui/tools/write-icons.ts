// Writes the application's icon sources into the folder named by the first
// argument: the product icon (the bundle icons are rendered from it) and the
// five tray and menu images, all from the geometry in icon.ts.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { attentionDotSvg, quillmereSvg, traySvg } from './icon';

const out = process.argv[2];
if (!out) throw new Error('usage: write-icons.ts FOLDER');
mkdirSync(out, { recursive: true });
const files: Record<string, string> = {
  'quillmere.svg': quillmereSvg(),
  'tray-offline.svg': traySvg('offline'),
  'tray-connected.svg': traySvg('connected'),
  'tray-needs-you.svg': traySvg('needs-you'),
  'tray-paused.svg': traySvg('paused'),
  'menu-attention-dot.svg': attentionDotSvg(),
};
for (const [name, text] of Object.entries(files)) writeFileSync(join(out, name), text);
