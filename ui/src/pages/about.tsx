// Which Quillmere runs, since when, where its sign-ins and data live.
import { computer, trayMenu } from '../computer';
import { formatTime } from '../display';
import { member, numberOf, textOf } from '../display/records';
import { unawaited, useApp, type PageProps } from '../frame/context';
import { siteHost } from '../site';
import { Button, PageBody, PageHeader, Row, Rows } from '../vok';

export function AboutPage({ lead }: PageProps) {
  const { t, st, settingsUrl } = useApp();
  if (!st) return null;
  const store = textOf(st, 'store');
  const login = member(st, 'stay') === true ? ', started at login' : '';
  return (
    <>
      <PageHeader
        leading={lead}
        title="About Quillmere"
        line="Wakes your agents when something happens in your tools. A Dovralin product, free."
      />
      <PageBody column>
        <div class="qm-stack">
          <Rows label="About">
            <Row
              title={`Quillmere ${textOf(st, 'version')}`}
              hint={`Updates are checked at launch, every 6 hours and after your ${computer} wakes — or from ${trayMenu}: Check for updates…`}
            />
            <Row
              title="Background process"
              hint={`Running since ${formatTime(numberOf(st, 'startedAt'))}${login} · process ${textOf(st, 'pid')}`}
            />
            <Row
              title="Sign-ins"
              hint={store === 'keychain' ? 'Kept in your keychain (one item per team).' : `Kept in the ${store} store.`}
            />
            <Row title="Data folder" hint={<span class="qm-mono">{textOf(st, 'dataDir')}</span>} />
          </Rows>
          <p class="qm-note">
            <Button variant="link" size="sm" icon="external" onClick={() => unawaited(t.openUrl(settingsUrl))}>
              Quillmere settings on {siteHost}
            </Button>
          </p>
        </div>
      </PageBody>
    </>
  );
}
