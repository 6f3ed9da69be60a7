import type { PageProps } from '../frame/context';
import { PageBody, PageHeader } from '../vok';

export function AboutPage({ lead }: PageProps) {
  return (
    <>
      <PageHeader leading={lead} title="About Quillmere" />
      <PageBody column />
    </>
  );
}
