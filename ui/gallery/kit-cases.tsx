import { useEffect, useRef, useState } from 'preact/hooks';
import type { ComponentChildren } from 'preact';
import {
  Alert, Brand, Button, Empty, Icon, IconButton, kitIcons, Loading, NavItem, PageBody, PageHeader, Pill,
  Row, Rows, SearchField, Section, Segmented, Shell, SidebarBody, SidebarFoot, Toasts, Toggle,
  type ButtonVariant, type ShellMode,
} from '../src/vok';
import { record } from './calls';

export function GallerySection({ name, children }: { name: string; children: ComponentChildren }) {
  return (
    <section class="gallery-sec" data-section={name}>
      <h2>{name}</h2>
      {children}
    </section>
  );
}

const variants: ButtonVariant[] = ['primary', 'secondary', 'ghost', 'danger', 'danger-text', 'link'];

export function ButtonCases() {
  return (
    <GallerySection name="buttons">
      {(['md', 'sm'] as const).map((size) => (
        <div class="gallery-row" key={size}>
          {variants.map((variant) => (
            <Button key={variant} variant={variant} size={size} data-case={`button-${variant}-${size}`}>
              {variant}
            </Button>
          ))}
        </div>
      ))}
      <div class="gallery-row">
        <Button icon="external" data-case="button-icon">With an icon</Button>
        <Button busy busyLabel="Saving…" data-case="button-busy">Save</Button>
        <Button busy variant="secondary" data-case="button-busy-plain">Save</Button>
        <Button disabled data-case="button-disabled">Disabled</Button>
        <Button variant="danger" disabled>Danger disabled</Button>
      </div>
      <Button block variant="secondary" data-case="button-block">Block</Button>
    </GallerySection>
  );
}

export function IconButtonCases() {
  return (
    <GallerySection name="icon buttons">
      <div class="gallery-row">
        <IconButton icon="menu" label="Show the pages" data-case="iconbtn-plain" />
        <IconButton icon="search" label="Search" size="sm" title="Find" data-case="iconbtn-sm" />
        <IconButton icon="close" label="Close" round data-case="iconbtn-round" />
        <IconButton icon="info" label="Pressed" aria-pressed="true" />
        <IconButton icon="info" label="Five" count={5} data-case="iconbtn-count-5" />
        <IconButton icon="info" label="Many" count={150} data-case="iconbtn-count-150" />
        <IconButton icon="info" label="Dot" count={0} dot dotTitle="Something new" data-case="iconbtn-count-0-dot" />
        <IconButton icon="info" label="Quiet dot" dot data-case="iconbtn-dot-untitled" />
        <IconButton icon="alert" label="Disabled" disabled />
      </div>
    </GallerySection>
  );
}

const whose = [
  { value: 'mine', label: 'Mine' },
  { value: 'everyone', label: 'Everyone in Personal' },
  { value: 'archived', label: 'Archived', disabled: true, title: 'Nothing archived' },
];

/** The elements that the kit's forwarded references reached, for the tests. */
function useForwardedRefs() {
  const search = useRef<HTMLInputElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const icon = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    document.body.dataset.refs = [search.current, button.current, icon.current].map((el) => el?.className || el?.localName).join(' ');
  }, []);
  return { search, button, icon };
}

export function ControlCases() {
  const [on, setOn] = useState(false);
  const [seg, setSeg] = useState('mine');
  const refs = useForwardedRefs();
  return (
    <GallerySection name="controls">
      <div class="gallery-row">
        <span style={{ width: '280px' }}>
          <SearchField ref={refs.search} placeholder="Search events, sessions, people" aria-label="Search" data-case="search" />
        </span>
        <Button ref={refs.button} variant="ghost" size="sm" onClick={() => refs.search.current?.focus()}>
          Focus the search
        </Button>
        <IconButton ref={refs.icon} icon="search" label="Search by icon" size="sm" />
        <Toggle
          on={on}
          label="Deliver into open sessions"
          onChange={(next) => {
            record('toggle', next);
            setOn(next);
          }}
        />
        <Toggle on label="Always on" onChange={(next) => record('toggle-on', next)} />
        <Toggle on={false} disabled label="Disabled switch" />
      </div>
      <div class="gallery-row">
        <Segmented
          label="Whose waits"
          options={whose}
          value={seg}
          onChange={(value) => {
            record('segmented', value);
            setSeg(value);
          }}
        />
      </div>
    </GallerySection>
  );
}

export function RowCases() {
  return (
    <GallerySection name="rows">
      <Section title="Waiting now" action={<Button size="sm" variant="secondary">Refresh</Button>} lead="What your agents wait for." id="waiting-now">
        <Rows label="Waits">
          <Row icon="info" title="A row with a glyph" hint="and a hint under the title" data-case="row-glyph" />
          <Row dot="on" title="Connected" hint="on" />
          <Row dot="warn" title="Waiting" hint="warn" />
          <Row dot="bad" title="Ended" hint="bad" />
          <Row dot="busy" title="Starting" hint="busy" />
          <Row dot="off" title="Idle" hint="off" data-case="row-dot-off" />
          <Row
            dot="on"
            title="CI failed on main"
            hint="Sent into fix-tests (open in Claude Code)"
            onClick={() => record('row')}
            end={
              <span class="qm-result">
                <Pill tone="positive">Delivered</Pill>
                <small class="qm-time">14:03</small>
              </span>
            }
            data-case="row-clickable"
          />
          <Row title="A row with more below it" hint="the children take a line of their own" data-case="row-more">
            <span class="qm-note">
              <Button size="sm" variant="secondary">Resume</Button>
              <Button size="sm" variant="danger-text">Cancel</Button>
            </span>
          </Row>
          <Row
            title="A very long title that goes on and on so that it has to be cut with an ellipsis at the end of the row"
            hint="/home/someone/projects/a-rather-long-folder-name/with/many/parts/that/breaks/anywhere/when/it/must"
            end={<Pill>Waiting</Pill>}
            data-case="row-long"
          />
        </Rows>
      </Section>
      <Section title="Danger zone" tone="danger" id="danger-zone">
        <Rows label="Danger">
          <Row title="Sign out of this team" end={<Button size="sm" variant="danger">Sign out</Button>} />
        </Rows>
      </Section>
    </GallerySection>
  );
}

export function NoticeCases() {
  return (
    <GallerySection name="notices">
      <div class="gallery-row">
        <Pill>Plain</Pill>
        <Pill tone="positive" dot>Done</Pill>
        <Pill tone="warning" dot>Paused</Pill>
        <Pill tone="negative" dot>Failed</Pill>
        <Pill tone="brand" dot>New</Pill>
      </div>
      <Alert icon="info">A quiet note with an action.</Alert>
      <Alert tone="warning" icon="warn" action={<Button size="sm" variant="secondary">Resume</Button>}>
        The loop guard paused a wait.
      </Alert>
      <Alert tone="negative" icon="alert">
        Quillmere’s background process can’t be reached right now.
      </Alert>
      <Empty title="No agent of yours is waiting" actions={<Button size="sm" variant="secondary">Open the log</Button>}>
        Ask an agent to wait for something, and it shows here.
      </Empty>
      <div class="gallery-row">
        <Loading />
        <Loading>Loading the wake log…</Loading>
      </div>
      <Toasts
        inline
        items={[
          { id: 1, text: 'Connected: Personal, Acme.' },
          { id: 2, text: 'Cancelled the wait.', action: { label: 'Undo', run: () => record('toast-run') } },
        ]}
        onDismiss={(id) => record('toast-dismiss', id)}
      />
    </GallerySection>
  );
}

export function IconCases() {
  return (
    <GallerySection name="icons">
      <div class="gallery-row">
        {Object.keys(kitIcons).map((name) => (
          <Icon key={name} name={name} />
        ))}
        <Icon name="info" filled title="Filled" />
        <Icon name="warn" title="A warning" />
      </div>
    </GallerySection>
  );
}

function FrameSidebar() {
  return (
    <>
      <Brand icon="./quillmere.svg" name="Quillmere" />
      <SidebarBody>
        <NavItem icon="info" label="Overview" href="#/" current meta={<span class="qm-needs-count" title="Needs you">2</span>} />
        <NavItem icon="info" label="Waiting" href="#/waiting" meta={0} />
        <NavItem label="Automations" href="#/automations" meta={3} depth={1} />
        <NavItem label="Wake log" onClick={() => record('nav')} />
      </SidebarBody>
      <SidebarFoot>
        <a class="qm-about-link" href="#/about">Quillmere 0.6.9 · About</a>
      </SidebarFoot>
    </>
  );
}

const modes: ShellMode[] = ['open', 'drawer', 'list', 'hidden', 'rail'];

export function ShellCases() {
  return (
    <GallerySection name="shell">
      <div class="gallery-frames">
        {modes.map((mode) => (
          <div class="gallery-frame" key={mode}>
            <Shell
              mode={mode}
              label="Quillmere"
              sidebar={<FrameSidebar />}
              rail={<nav class="gallery-rail" aria-label="Rail" />}
              onScrim={() => record('scrim', mode)}
              data-case={`shell-${mode}`}
            >
              <PageHeader
                leading={<IconButton icon="menu" label="Show the pages" />}
                title="Overview"
                after="2 need you"
                line="What Quillmere holds on this computer."
                actions={<Button size="sm" variant="secondary">Refresh</Button>}
              />
              <PageBody column>
                <Rows label="Example">
                  <Row dot="on" title="Personal" hint="connected" />
                </Rows>
              </PageBody>
            </Shell>
            <b>{mode}</b>
          </div>
        ))}
      </div>
    </GallerySection>
  );
}
