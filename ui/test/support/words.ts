// What the page's texts call this computer and the tray's menu where the
// tests run: the Mac's words on macOS, plain ones elsewhere.
export const computer = process.platform === 'darwin' ? 'Mac' : 'computer';
export const trayMenu = process.platform === 'darwin' ? 'the menu bar' : 'the tray menu';
