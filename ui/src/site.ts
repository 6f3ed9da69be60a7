/** The maker's web site, as the build was told it. */
export const siteUrl: string = __QUILLMERE_SITE__;

/** The site's host name as texts name it: without a port, as the tray and the resident write it. */
export const siteHost: string = new URL(siteUrl).hostname;

/** The product icon beside the page: the sidebar's brand and the Overview's card. */
export const iconPath = './quillmere.svg';
