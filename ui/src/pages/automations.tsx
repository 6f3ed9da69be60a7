import type { PageProps } from '../frame/context';
import { PageBody, PageHeader } from '../vok';

export function AutomationsPage({ lead }: PageProps) {
  return (
    <>
      <PageHeader leading={lead} title="Automations" />
      <PageBody column />
    </>
  );
}
