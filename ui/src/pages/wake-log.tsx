import type { PageProps } from '../frame/context';
import { PageBody, PageHeader } from '../vok';

export function WakeLogPage({ lead }: PageProps) {
  return (
    <>
      <PageHeader leading={lead} title="Wake log" />
      <PageBody column />
    </>
  );
}
