import type { ComponentChildren } from 'preact';
import { flag } from './class-names';

export interface ToastItem {
  id: string | number;
  text: ComponentChildren;
  action?: { label: ComponentChildren; run: () => void };
}

export interface ToastsProps {
  items: readonly ToastItem[];
  onDismiss?: (id: ToastItem['id']) => void;
  inline?: boolean;
}

/** The shown toasts. They keep no timer: the caller removes them. */
export function Toasts({ items, onDismiss, inline }: ToastsProps) {
  return (
    <div class="vok-toasts" aria-live="polite" data-inline={flag(inline)}>
      {items.map((item) => (
        <div class="vok-toast" role="status" key={item.id}>
          <span>{item.text}</span>
          {item.action ? (
            <button
              type="button"
              onClick={() => {
                item.action?.run();
                onDismiss?.(item.id);
              }}
            >
              {item.action.label}
            </button>
          ) : null}
        </div>
      ))}
    </div>
  );
}
