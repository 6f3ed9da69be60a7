import { NeedsYouAlerts } from '../alerts';
import type { PageProps } from '../frame/context';
import { PageBody, PageHeader } from '../vok';

export function OverviewPage({ lead }: PageProps) {
  return (
    <>
      <PageHeader leading={lead} title="Overview" />
      <PageBody column>
        <div class="qm-stack">
          <NeedsYouAlerts />
        </div>
      </PageBody>
    </>
  );
}
