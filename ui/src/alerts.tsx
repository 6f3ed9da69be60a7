// What needs the person, each as one alert with the action that resolves it,
// and the view shown while the resident cannot be reached.
import { trayMenu } from './computer';
import { attentionHeadline, formatTime, sessionName, spaceLabel, subscriptionTitle, waitFallbackTitle } from './display';
import { isSet, listOf, numberOf, objectOf, textOf } from './display/records';
import { isLive, isNotTrigger } from './frame/counts';
import { replyError, unawaited, useApp } from './frame/context';
import { Alert, Button, Empty, PageBody } from './vok';

export function NotRunningView() {
  return (
    <PageBody column>
      <Empty title="Quillmere isn’t running">
        <p>Its background process can’t be reached. It starts again by itself in a moment; if it doesn’t, quit Quillmere and open it again.</p>
      </Empty>
    </PageBody>
  );
}

/** The last sign-in the application started that did not finish, unless a new one is under way. */
export function SignInFailedAlert() {
  const { st, t } = useApp();
  const failed = objectOf(st, 'loginFailed');
  if (!failed || objectOf(st, 'login')) return null;
  const space = textOf(failed, 'space');
  return (
    <Alert
      tone="negative"
      icon="alert"
      action={
        <>
          <Button size="sm" onClick={() => unawaited(t.call('login', space ? { space } : {}))}>
            Try again
          </Button>
          <Button size="sm" variant="ghost" onClick={() => unawaited(t.call('login', { dismiss: true }))}>
            Dismiss
          </Button>
        </>
      }
    >
      <b>Sign-in didn’t finish.</b> {textOf(failed, 'message')}
    </Alert>
  );
}

const failures = ['resume_failed', 'trigger_failed'];

export function AttentionAlert({ a }: { a: unknown }) {
  const { t, go, toast } = useApp();
  if (textOf(a, 'what') === 'keychain') {
    return (
      <Alert tone="negative" icon="alert">
        <b>Quillmere can’t read the keychain — restart Quillmere.</b> You’re still signed in and nothing was deleted;
        quit Quillmere from {trayMenu} and open it again.
      </Alert>
    );
  }
  const failed = failures.includes(textOf(a, 'what'));
  const message = textOf(a, 'message');
  const open = textOf(a, 'open');
  const delivery = textOf(a, 'delivery');
  const dismiss = async () => {
    const error = await replyError(t.call('dismiss', { attention: textOf(a, 'id') }));
    if (error) toast(`Couldn’t dismiss it: ${error}`);
  };
  return (
    <Alert
      tone={failed ? 'negative' : 'warning'}
      icon={failed ? 'alert' : 'warn'}
      action={
        <>
          {delivery ? (
            <Button size="sm" variant="secondary" onClick={() => go(`/log?delivery=${encodeURIComponent(delivery)}`)}>
              Wake log
            </Button>
          ) : null}
          <Button size="sm" variant="ghost" onClick={() => void dismiss()}>
            Dismiss
          </Button>
        </>
      }
    >
      <b>{attentionHeadline(a)}</b>
      {' · '}
      {spaceLabel({ name: textOf(a, 'name'), space: textOf(a, 'space') })}
      {' · '}
      {formatTime(numberOf(a, 'at'))}
      <br />
      {message}
      {open && !message.includes(open) ? (
        <>
          <br />
          <span class="qm-mono">{open}</span>
        </>
      ) : null}
    </Alert>
  );
}

function LoopAlert({ title, session, id }: { title: string; session: string; id: string }) {
  const { go } = useApp();
  return (
    <Alert
      tone="warning"
      icon="warn"
      action={
        <Button size="sm" variant="secondary" onClick={() => go(`/waiting?sub=${id}`)}>
          Review
        </Button>
      }
    >
      “{title}” was paused: it woke {session} too often within an hour, which looks like a loop.
    </Alert>
  );
}

/** Everything that needs the person, in this order; they leave when a later status no longer holds them. */
export function NeedsYouAlerts() {
  const { st, t, go } = useApp();
  if (!st) return null;
  const ended = listOf(st, 'spaces').filter((space) => textOf(space, 'state') === 'ended');
  const pausedLive = listOf(st, 'subscriptions').filter((sub) => isLive(sub) && isSet(sub, 'paused'));
  const attention = [...listOf(st, 'attention')].reverse();
  return (
    <>
      <SignInFailedAlert />
      {ended.map((space) => (
        <Alert
          key={`ended:${textOf(space, 'space')}`}
          tone="negative"
          icon="alert"
          action={
            <Button
              size="sm"
              variant="secondary"
              onClick={() => unawaited(t.call('login', { space: textOf(space, 'space') }))}
            >
              Sign in again
            </Button>
          }
        >
          Signed out of {spaceLabel(space)}: {textOf(space, 'ended')}
        </Alert>
      ))}
      {attention.map((entry, index) => (
        <AttentionAlert key={`attention:${textOf(entry, 'id') || index}`} a={entry} />
      ))}
      {pausedLive.filter(isNotTrigger).map((sub) => (
        <LoopAlert
          key={`loop:${textOf(sub, 'id')}`}
          title={subscriptionTitle(sub)}
          session={sessionName(sub)}
          id={textOf(sub, 'id')}
        />
      ))}
      {listOf(objectOf(st, 'waits'), 'pausedElsewhere').map((wait) => (
        <LoopAlert
          key={`elsewhere:${textOf(wait, 'id')}`}
          title={textOf(wait, 'why') || waitFallbackTitle(wait)}
          session={sessionName(wait)}
          id={textOf(wait, 'id')}
        />
      ))}
      {pausedLive
        .filter((sub) => !isNotTrigger(sub))
        .map((trigger) => (
          <Alert
            key={`automation:${textOf(trigger, 'id')}`}
            tone="warning"
            icon="warn"
            action={
              <Button size="sm" variant="secondary" onClick={() => go(`/automations?trigger=${textOf(trigger, 'id')}`)}>
                Review
              </Button>
            }
          >
            The automation “{textOf(trigger, 'name') || textOf(trigger, 'why')}” was paused: it ran too often within an
            hour, which looks like a loop.
          </Alert>
        ))}
    </>
  );
}
