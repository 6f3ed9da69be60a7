import { render } from 'preact';
import './styles/foundation.css';
import './styles/vok.css';
import './styles/app.css';
import { Loading, PageBody } from './vok';

const root = document.getElementById('root');
if (root) {
  render(
    <PageBody column>
      <Loading />
    </PageBody>,
    root,
  );
}
