// How texts name this computer and the tray's menu: the Mac's words on
// macOS, plain ones elsewhere, as the build took them from the
// application's configuration.

/** "Mac" or "computer", as in "This computer delivered none of them". */
export const computer: string = __QUILLMERE_WORDS__.computer;

/** "this Mac" or "this computer". */
export const thisComputer = `this ${computer}`;

/** "the menu bar" or "the tray menu". */
export const trayMenu: string = __QUILLMERE_WORDS__.trayMenu;
