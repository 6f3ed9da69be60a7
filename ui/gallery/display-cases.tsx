import { NeedsYouAlerts } from '../src/alerts';
import { findByData } from '../src/display';
import { AppContext, type AppContextValue } from '../src/frame/context';
import { browserTransport } from '../src/transport';

declare global {
  interface Window {
    galleryFind: (name: string, value: string) => string | null;
  }
}

// Rows named by values such as a route could carry, for findByData.
const values = ['plain', 'a"b] c', "it's [x]", 'a\\b', ''];

export function FindHarness() {
  window.galleryFind = (name, value) => findByData(name, value)?.textContent ?? null;
  return (
    <div class="gallery gallery-harness">
      {values.map((value, index) => (
        <div key={index} data-sub={value}>
          row {index}
        </div>
      ))}
      <div data-delivery="plain">delivery row</div>
    </div>
  );
}

// The needs-you alerts before any status: nothing at all.
export function AlertsWithoutStatusHarness() {
  const context: AppContextValue = {
    t: browserTransport(''),
    st: null,
    rev: 0,
    go: () => {},
    toast: () => {},
    settingsUrl: '',
  };
  return (
    <AppContext.Provider value={context}>
      <div class="gallery gallery-harness" id="alerts">
        <NeedsYouAlerts />
      </div>
    </AppContext.Provider>
  );
}
