// The product icon: a superellipse tile with a gradient and a gloss, two
// arcs and a bolt. Written by the build into the output folder.

const points = 240;
const exponent = 5;

function coordinate(trig: number): number {
  return 12 + 12 * Math.sign(trig) * Math.abs(trig) ** (2 / exponent);
}

/** The tile's outline: 240 points 1.5 degrees apart, three decimals each. */
export function tilePoints(): string {
  const out: string[] = [];
  for (let k = 0; k < points; k++) {
    const t = (k * 1.5 * Math.PI) / 180;
    out.push(`${coordinate(Math.cos(t)).toFixed(3)} ${coordinate(Math.sin(t)).toFixed(3)}`);
  }
  return out.join(' ');
}

const gradients = [
  '<linearGradient id="dv-quillmere-field" x1="0" y1="0" x2="0" y2="1">',
  '<stop offset="0" stop-color="#FF8893"/><stop offset="1" stop-color="#C44229"/>',
  '</linearGradient>',
  '<linearGradient id="dv-quillmere-gloss" x1="0" y1="0" x2="0" y2="1">',
  '<stop offset="0" stop-color="#fff" stop-opacity="0.24"/><stop offset="0.55" stop-color="#fff" stop-opacity="0"/>',
  '</linearGradient>',
];

/** The arcs and the bolt, in the tile's 24-unit box. */
const mark = [
  '<g fill="none" stroke="#fff" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round" opacity="0.75">',
  '<path d="M6.2 8.6a7 7 0 0 0 0 6.8"/><path d="M17.8 8.6a7 7 0 0 1 0 6.8"/>',
  '</g>',
  '<path d="M13 5.5 8.6 12.6h3.2L11 18.5l4.4-7.1h-3.2z" fill="#fff"/>',
];

/** The tile in colour with its gloss, then the mark. */
function colouredTile(tile: string): string[] {
  return [
    `<polygon points="${tile}" fill="url(#dv-quillmere-field)"/>`,
    `<polygon points="${tile}" fill="url(#dv-quillmere-gloss)"/>`,
    ...mark,
  ];
}

export function quillmereSvg(): string {
  return [
    '<svg xmlns="http://www.w3.org/2000/svg" width="512" height="512" viewBox="0 0 24 24" role="img" aria-label="Quillmere">',
    '<defs>',
    ...gradients,
    '</defs>',
    ...colouredTile(tilePoints()),
    '</svg>',
    '',
  ].join('\n');
}

export type TrayLook = 'offline' | 'connected' | 'needs-you' | 'paused';

/** A corner decoration of the tray image: a disc set off by a transparent ring. */
interface Badge {
  cx: number;
  cy: number;
  r: number;
  draw: string[];
}

function badgeOf(look: TrayLook): Badge | undefined {
  if (look === 'needs-you') return { cx: 29, cy: 7, r: 6, draw: ['<circle cx="29" cy="7" r="6" fill="#FF8A00"/>'] };
  if (look === 'paused') {
    return {
      cx: 28,
      cy: 28,
      r: 7.5,
      draw: [
        '<circle cx="28" cy="28" r="7.5" fill="#000"/>',
        '<rect x="24.6" y="24.2" width="2.3" height="7.6" rx="0.6" fill="#fff"/>',
        '<rect x="29.1" y="24.2" width="2.3" height="7.6" rx="0.6" fill="#fff"/>',
      ],
    };
  }
  return undefined;
}

/**
 * A 36×36 tray image: the tile with a 1-pixel margin, grey at half opacity
 * when offline, else in colour, with the needs-you dot or the paused badge.
 */
export function traySvg(look: TrayLook): string {
  const tile = tilePoints();
  const badge = badgeOf(look);
  const ring = 1.5;
  const body =
    look === 'offline'
      ? ['<g opacity="0.5">', `<polygon points="${tile}" fill="#808080"/>`, ...mark, '</g>']
      : colouredTile(tile);
  return [
    '<svg xmlns="http://www.w3.org/2000/svg" width="36" height="36" viewBox="0 0 36 36">',
    '<defs>',
    ...gradients,
    badge
      ? `<mask id="cut"><rect width="36" height="36" fill="#fff"/><circle cx="${badge.cx}" cy="${badge.cy}" r="${badge.r + ring}" fill="#000"/></mask>`
      : '',
    '</defs>',
    `<g${badge ? ' mask="url(#cut)"' : ''}><g transform="translate(1 1) scale(${34 / 24})">`,
    ...body,
    '</g></g>',
    ...(badge?.draw ?? []),
    '</svg>',
    '',
  ].join('\n');
}

/** The 32×32 attention dot of the menu's needs lines. */
export function attentionDotSvg(): string {
  return [
    '<svg xmlns="http://www.w3.org/2000/svg" width="32" height="32" viewBox="0 0 32 32">',
    '<circle cx="16" cy="16" r="9" fill="#E5484D"/>',
    '</svg>',
    '',
  ].join('\n');
}
