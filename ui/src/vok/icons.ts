// Path data of the kit's icons on a 24×24 grid, stroked, not filled. Only
// the icons this program draws are here.
export const kitIcons = {
  alert: 'M12 8v5m0 3h.01M21 12a9 9 0 1 1-18 0 9 9 0 0 1 18 0Z',
  warn: 'M12 9v4M12 17h.01M10.3 3.9 1.8 18a2 2 0 0 0 1.7 3h17a2 2 0 0 0 1.7-3L13.7 3.9a2 2 0 0 0-3.4 0z',
  info: 'M12 22a10 10 0 1 0 0-20 10 10 0 0 0 0 20zM12 16v-4M12 8h.01',
  menu: 'M4 6h16M4 12h16M4 18h16',
  external: 'M15 3h6v6M10 14 21 3M18 13v6a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2V8a2 2 0 0 1 2-2h6',
  chevDown: 'M6 9l6 6 6-6',
  close: 'M18 6 6 18M6 6l12 12',
  search: 'M11 18a7 7 0 1 0 0-14 7 7 0 0 0 0 14zM21 21l-4.35-4.35',
} as const;

export type IconName = keyof typeof kitIcons;

export function isIconName(name: unknown): name is IconName {
  return typeof name === 'string' && Object.hasOwn(kitIcons, name);
}
