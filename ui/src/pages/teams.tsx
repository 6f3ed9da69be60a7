// The spaces this computer is signed in to: sign in, sign in again, connect new
// teams, sign out, and the MCP command line of each space to copy.
import { useEffect, useRef, useState } from 'preact/hooks';
import { SignInFailedAlert } from '../alerts';
import { findSpace, spaceLabel } from '../display';
import { listOf, member, objectOf, textOf } from '../display/records';
import { asRefusal, refusalText, replyError, unawaited, useApp, type PageProps } from '../frame/context';
import { thisComputer } from '../computer';
import { siteHost } from '../site';
import { Alert, Button, ConfirmDialog, Empty, PageBody, PageHeader, Row, Rows, Section, type DotTone } from '../vok';

/** A word for a POSIX shell: unchanged when it is plain, else in single quotes. */
export function shellQuote(word: string): string {
  if (/^[A-Za-z0-9/._\-+=:,@]+$/.test(word)) return word;
  return `'${word.replace(/'/g, "'\\''")}'`;
}

/**
 * The command line that adds Quillmere's MCP server for the space to Claude
 * Code. The slug comes from the service and the line is pasted into a shell,
 * so each place it stands is quoted as a word.
 */
export function mcpLine(space: unknown): string {
  if (textOf(space, 'space') === 'personal') return 'claude mcp add quillmere -- npx -y @dovralin/quillmere mcp';
  const slug = textOf(space, 'slug') || textOf(space, 'space');
  return `claude mcp add ${shellQuote(`quillmere-${slug}`)} -- npx -y @dovralin/quillmere mcp --team ${shellQuote(slug)}`;
}

const copiedMs = 1600;

/** A line of code with a button that copies it; where the clipboard refuses, the line is selected instead. */
export function CopyLine({ text }: { text: string }) {
  const [copied, setCopied] = useState(false);
  const code = useRef<HTMLElement>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(text);
    } catch {
      const selection = window.getSelection();
      if (selection && code.current) {
        selection.removeAllRanges();
        const range = document.createRange();
        range.selectNodeContents(code.current);
        selection.addRange(range);
      }
      return;
    }
    setCopied(true);
    // A second copy within the time does not make the label stay longer.
    timer.current ??= setTimeout(() => {
      timer.current = undefined;
      setCopied(false);
    }, copiedMs);
  };
  return (
    <div class="qm-copyline">
      <code ref={code} title={text}>
        {text}
      </code>
      <Button size="sm" variant="secondary" onClick={() => void copy()}>
        {copied ? 'Copied' : 'Copy'}
      </Button>
    </div>
  );
}

interface TeamRowProps {
  space: unknown;
  busyKey: string | null;
  onSignIn: (args: object, key: string) => void;
  onSignOut: (space: string) => void;
}

function TeamRow({ space, busyKey, onSignIn, onSignOut }: TeamRowProps) {
  const id = textOf(space, 'space');
  const state = textOf(space, 'state');
  const ended = state === 'ended';
  let tone: DotTone = 'on';
  let word = 'connected';
  if (ended) [tone, word] = ['bad', 'signed out'];
  else if (state === 'offline') [tone, word] = ['warn', 'offline'];
  return (
    <div class="vok-row qm-team" role="listitem">
      <div class="qm-team-head">
        <span class="vok-dot" data-tone={tone} />
        <b>{spaceLabel(space)}</b>
        <span class="qm-team-state">{word}</span>
        <span class="qm-team-actions">
          {ended ? (
            <Button size="sm" variant="secondary" busy={busyKey === id} onClick={() => onSignIn({ space: id }, id)}>
              Sign in again
            </Button>
          ) : null}
          <Button size="sm" variant="ghost" onClick={() => onSignOut(id)}>
            {ended ? 'Remove' : 'Sign out'}
          </Button>
        </span>
      </div>
      {ended ? (
        <div class="qm-quiet">
          {siteHost} ended this connection: {textOf(space, 'ended')}
        </div>
      ) : (
        <CopyLine text={mcpLine(space)} />
      )}
    </div>
  );
}

function PendingSignIn({ login }: { login: unknown }) {
  const { t } = useApp();
  const url = textOf(login, 'url');
  return (
    <Alert
      icon="info"
      action={
        <>
          <Button size="sm" variant="secondary" disabled={!url} onClick={() => unawaited(t.openUrl(url))}>
            Open the page again
          </Button>
          <Button size="sm" variant="ghost" onClick={() => unawaited(t.call('login', { cancel: true }))}>
            Cancel
          </Button>
        </>
      }
    >
      {member(login, 'opened') === true ? 'Finish signing in in your browser.' : 'Open the page to finish signing in.'}
      {url ? (
        <>
          <br />
          <span class="qm-mono qm-url">{url}</span>
        </>
      ) : null}
    </Alert>
  );
}

export function TeamsPage({ lead }: PageProps) {
  const { t, st, toast } = useApp();
  const [busyKey, setBusyKey] = useState<string | null>(null);
  const [startError, setStartError] = useState<string | null>(null);
  const [signOutSpace, setSignOutSpace] = useState<string | null>(null);
  useEffect(() => {
    unawaited(t.call('check_spaces', {}));
    // Once each time the page opens; what it finds comes with the status.
  }, []);
  if (!st) return null;

  const startSignIn = async (args: object, key: string) => {
    setBusyKey(key);
    setStartError(null);
    const reply = await asRefusal(t.call('login', args));
    setBusyKey(null);
    if (member(reply, 'ok') !== true) setStartError(refusalText(reply));
  };
  const signIn = (args: object, key: string) => void startSignIn(args, key);
  const labelOf = (space: string) => spaceLabel(findSpace(st, space), space);
  const confirmSignOut = async (space: string) => {
    const label = labelOf(space);
    const error = await replyError(t.call('logout', { team: space }));
    setSignOutSpace(null);
    toast(error ? `Couldn’t sign out: ${error}` : `Signed out of ${label} on ${thisComputer}.`);
  };

  const login = objectOf(st, 'login');
  const spaces = listOf(st, 'spaces');
  const newSpaces = listOf(st, 'newSpaces');
  const fresh = newSpaces.filter((space) => member(space, 'new') === true);
  const signedOutHere = newSpaces.filter((space) => member(space, 'new') === false);
  const signInToAll = () => signIn({}, 'all');
  const connect = (space: unknown, variant: 'primary' | 'secondary') => {
    const id = textOf(space, 'id');
    return (
      <Button size="sm" variant={variant} busy={busyKey === id} onClick={() => signIn({ space: id }, id)}>
        Connect
      </Button>
    );
  };

  return (
    <>
      <PageHeader leading={lead} title="Teams" line="Signed in once for every team. Each agent gets one team." />
      <PageBody column>
        <div class="qm-stack">
          {login ? <PendingSignIn login={login} /> : null}
          <SignInFailedAlert />
          {startError ? (
            <Alert tone="negative" icon="alert">
              <b>Couldn’t start the sign-in.</b> {startError}
            </Alert>
          ) : null}
          {fresh.map((space) => {
            const id = textOf(space, 'id');
            return (
              <Alert key={id} icon="info" action={connect(space, 'primary')}>
                {id === 'personal' ? (
                  <>
                    <b>Personal isn’t connected</b> — connect it so agents on {thisComputer} can use your own event
                    sources.
                  </>
                ) : (
                  <>
                    <b>New team: {textOf(space, 'name')}</b> — you joined it on {siteHost}. Connect it so agents
                    on {thisComputer} can use it.
                  </>
                )}
              </Alert>
            );
          })}
          {spaces.length === 0 ? (
            <Empty
              title="Sign in to Quillmere"
              actions={
                login ? null : (
                  <Button busy={busyKey === 'all'} onClick={signInToAll}>
                    Sign in with Dovralin
                  </Button>
                )
              }
            >
              <p>One sign-in connects Personal and every team you’re in. Quillmere is free for every member of a team.</p>
            </Empty>
          ) : (
            <Rows label="Teams">
              {spaces.map((space) => (
                <TeamRow
                  key={textOf(space, 'space')}
                  space={space}
                  busyKey={busyKey}
                  onSignIn={signIn}
                  onSignOut={setSignOutSpace}
                />
              ))}
            </Rows>
          )}
          {signedOutHere.length ? (
            <Section title={`Not connected on ${thisComputer}`}>
              <Rows label="Not connected">
                {signedOutHere.map((space) => (
                  <Row
                    key={textOf(space, 'id')}
                    dot="off"
                    title={textOf(space, 'name')}
                    hint="You signed out of it here."
                    end={connect(space, 'secondary')}
                  />
                ))}
              </Rows>
            </Section>
          ) : null}
          {spaces.length && !login ? (
            <p class="qm-note">
              {'Joined another team? It shows up here. '}
              <Button size="sm" variant="secondary" busy={busyKey === 'all'} onClick={signInToAll}>
                Sign in again
              </Button>
            </p>
          ) : null}
        </div>
      </PageBody>
      {signOutSpace !== null ? (
        <ConfirmDialog
          title={`Sign out of ${labelOf(signOutSpace)}?`}
          tone="danger"
          confirmLabel="Sign out"
          onConfirmed={() => void confirmSignOut(signOutSpace)}
          onDismissed={() => setSignOutSpace(null)}
        >
          <p>
            Only this team: agents on {thisComputer} stop being woken by its events. Your other teams stay connected.
          </p>
        </ConfirmDialog>
      ) : null}
    </>
  );
}
