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

export function quillmereSvg(): string {
  const tile = tilePoints();
  return [
    '<svg xmlns="http://www.w3.org/2000/svg" width="512" height="512" viewBox="0 0 24 24" role="img" aria-label="Quillmere">',
    '<defs>',
    '<linearGradient id="dv-quillmere-field" x1="0" y1="0" x2="0" y2="1">',
    '<stop offset="0" stop-color="#FF8893"/><stop offset="1" stop-color="#C44229"/>',
    '</linearGradient>',
    '<linearGradient id="dv-quillmere-gloss" x1="0" y1="0" x2="0" y2="1">',
    '<stop offset="0" stop-color="#fff" stop-opacity="0.24"/><stop offset="0.55" stop-color="#fff" stop-opacity="0"/>',
    '</linearGradient>',
    '</defs>',
    `<polygon points="${tile}" fill="url(#dv-quillmere-field)"/>`,
    `<polygon points="${tile}" fill="url(#dv-quillmere-gloss)"/>`,
    '<g fill="none" stroke="#fff" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round" opacity="0.75">',
    '<path d="M6.2 8.6a7 7 0 0 0 0 6.8"/><path d="M17.8 8.6a7 7 0 0 1 0 6.8"/>',
    '</g>',
    '<path d="M13 5.5 8.6 12.6h3.2L11 18.5l4.4-7.1h-3.2z" fill="#fff"/>',
    '</svg>',
    '',
  ].join('\n');
}
