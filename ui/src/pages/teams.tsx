import type { PageProps } from '../frame/context';
import { PageBody, PageHeader } from '../vok';

export function TeamsPage({ lead }: PageProps) {
  return (
    <>
      <PageHeader leading={lead} title="Teams" />
      <PageBody column />
    </>
  );
}
