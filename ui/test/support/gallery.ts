// Reading the gallery's record of handler calls, and the focus.
import type { Page } from 'playwright-core';

export function calls(page: Page): Promise<string[]> {
  return page.evaluate(() => window.galleryCalls);
}

/** The focused element, told by its aria-label, its text or its tag. */
export function focused(page: Page): Promise<string> {
  return page.evaluate(() => {
    const element = document.activeElement;
    if (!element || element === document.body) return 'body';
    return element.getAttribute('aria-label') ?? element.textContent?.trim() ?? element.localName;
  });
}
