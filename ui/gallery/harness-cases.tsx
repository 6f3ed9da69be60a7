import { useEffect, useState } from 'preact/hooks';
import { Button, ConfirmDialog, Dialog, Select, type OptionItem } from '../src/vok';
import { record } from './calls';

const teams: OptionItem[] = [
  { value: 'all', label: 'All teams' },
  { value: 'tango', label: 'Tango', group: 'Teams', sub: 'tango-co' },
  { value: 'acme', label: 'Acme', group: 'Teams' },
  { value: 'tools', label: 'Toolsmiths', group: 'Teams', disabled: true, sub: 'signed out' },
  { value: 'tiny', label: 'tiny team', group: 'Teams' },
  { value: 'beta', label: 'Beta', group: 'Former teams', disabled: true },
  { value: 'zulu', label: 'Zulu', group: 'Former teams' },
];

const nothing: OptionItem[] = [
  { value: 'a', label: 'Alpha', disabled: true },
  { value: 'b', label: 'Bravo', disabled: true },
];

function RecordedSelect(props: { name: string; initial?: string; options: OptionItem[]; placeholder?: string; size?: 'sm'; open?: boolean; className?: string }) {
  const [value, setValue] = useState(props.initial);
  return (
    <Select
      label={props.name}
      value={value}
      options={props.options}
      placeholder={props.placeholder}
      size={props.size}
      open={props.open}
      className={props.className}
      onChange={(next) => {
        record(`select:${props.name}`, next);
        setValue(next);
      }}
    />
  );
}

/** Selects to open with the keyboard and the pointer; keys that reach the page are recorded. */
export function SelectHarness() {
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => record('page-key', event.key);
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
  return (
    <div class="gallery gallery-harness">
      <div class="gallery-row">
        <RecordedSelect name="Team" initial="acme" options={teams} />
        <RecordedSelect name="Nothing to choose" initial="a" options={nothing} />
        <RecordedSelect name="No choice yet" options={teams} placeholder="Choose a team" size="sm" />
        <Button variant="secondary">After the selects</Button>
      </div>
      <div>
        <RecordedSelect name="Always open" initial="tango" options={teams} open />
      </div>
      <div class="gallery-corner">
        <RecordedSelect name="Corner" initial="zulu" options={teams} size="sm" className="gallery-narrow" />
      </div>
    </div>
  );
}

type Shown = 'confirm' | 'error' | 'busy' | 'first' | 'second' | 'late';

/** A field that appears when the test dispatches "gallery-late-field" on the window. */
function LateField() {
  const [shown, setShown] = useState(false);
  useEffect(() => {
    const show = () => setShown(true);
    window.addEventListener('gallery-late-field', show);
    return () => window.removeEventListener('gallery-late-field', show);
  }, []);
  return shown ? <input aria-label="Late field" placeholder="A field that came later" /> : <p>Loading the form…</p>;
}

/** Dialogs to open one at a time, two at once, busy, or with a field that comes late. */
export function DialogHarness() {
  const [shown, setShown] = useState<Shown[]>([]);
  const open = (...names: Shown[]) => {
    record('open', names.join('+'));
    setShown((now) => [...now, ...names]);
  };
  const close = (name: Shown, how: string) => {
    record(how, name);
    setShown((now) => now.filter((n) => n !== name));
  };
  const is = (name: Shown) => shown.includes(name);
  return (
    <div class="gallery gallery-harness">
      <div class="gallery-row">
        <Button variant="danger" onClick={() => open('confirm')}>Delete…</Button>
        <Button variant="secondary" onClick={() => open('error')}>Delete with an error</Button>
        <Button variant="secondary" onClick={() => open('busy')}>Open a busy dialog</Button>
        <Button variant="secondary" onClick={() => open('first', 'second')}>Open two dialogs</Button>
        <Button variant="secondary" onClick={() => open('late')}>Open with a late field</Button>
      </div>
      <p class="gallery-tall">The page goes on below, so that it could scroll.</p>
      {is('confirm') || is('error') ? (
        <ConfirmDialog
          title="Delete this automation?"
          subtitle="Fix failing CI · Personal"
          tone="danger"
          hint="Sessions it started keep running."
          confirmLabel="Delete"
          error={is('error') ? 'The Quillmere service refused to delete it (500).' : undefined}
          onConfirmed={() => close(is('error') ? 'error' : 'confirm', 'confirmed')}
          onDismissed={() => close(is('error') ? 'error' : 'confirm', 'dismissed')}
        >
          <p>It stops starting new sessions at once. This can’t be undone.</p>
        </ConfirmDialog>
      ) : null}
      {is('busy') ? (
        <ConfirmDialog
          title="Signing out…"
          busy
          onConfirmed={() => record('confirmed', 'busy')}
          onDismissed={() => record('dismissed', 'busy')}
        >
          <p>This computer is signing out of the team.</p>
        </ConfirmDialog>
      ) : null}
      {is('first') ? (
        <Dialog
          title="First dialog"
          onClose={() => close('first', 'closed')}
          footer={<Button onClick={() => close('first', 'closed')}>Done</Button>}
        >
          <Button variant="secondary">Inside the first</Button>
        </Dialog>
      ) : null}
      {is('second') ? (
        <ConfirmDialog title="Second dialog" onConfirmed={() => close('second', 'confirmed')} onDismissed={() => close('second', 'dismissed')}>
          <p>Opened with the first one.</p>
        </ConfirmDialog>
      ) : null}
      {is('late') ? (
        <ConfirmDialog title="Name it" onConfirmed={() => close('late', 'confirmed')} onDismissed={() => close('late', 'dismissed')}>
          <LateField />
        </ConfirmDialog>
      ) : null}
    </div>
  );
}
