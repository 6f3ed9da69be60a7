/** The web site's base address, fixed by the build. */
declare const __QUILLMERE_SITE__: string;
