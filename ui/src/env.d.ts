/** The web site's base address, fixed by the build. */
declare const __QUILLMERE_SITE__: string;
/** How texts name this computer and the tray's menu, fixed by the build. */
declare const __QUILLMERE_WORDS__: { computer: string; trayMenu: string };
