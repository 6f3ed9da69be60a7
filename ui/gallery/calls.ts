// What the gallery's handlers were called with, for the tests to read.
declare global {
  interface Window {
    galleryCalls: string[];
  }
}

window.galleryCalls = [];

export function record(name: string, value?: unknown): void {
  window.galleryCalls.push(value === undefined ? name : `${name}:${JSON.stringify(value)}`);
}
