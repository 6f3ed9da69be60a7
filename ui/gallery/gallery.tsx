import { render } from 'preact';
import '../src/styles/foundation.css';
import '../src/styles/vok.css';
import '../src/styles/app.css';
import './gallery.css';
import { ButtonCases, ControlCases, IconButtonCases, IconCases, NoticeCases, RowCases, ShellCases } from './kit-cases';

function Gallery() {
  return (
    <div class="gallery">
      <ButtonCases />
      <IconButtonCases />
      <ControlCases />
      <RowCases />
      <NoticeCases />
      <IconCases />
      <ShellCases />
    </div>
  );
}

const root = document.getElementById('root');
if (root) render(<Gallery />, root);
