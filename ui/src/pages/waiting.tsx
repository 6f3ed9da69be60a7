import type { PageProps } from '../frame/context';
import { PageBody, PageHeader } from '../vok';

export function WaitingPage({ lead }: PageProps) {
  return (
    <>
      <PageHeader leading={lead} title="Waiting" />
      <PageBody column />
    </>
  );
}
