import { render, type FunctionComponent } from 'preact';
import '../src/styles/foundation.css';
import '../src/styles/vok.css';
import '../src/styles/app.css';
import './gallery.css';
import { AlertsWithoutStatusHarness, FindHarness } from './display-cases';
import { DialogHarness, SelectHarness } from './harness-cases';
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

// #select and #dialogs are the harnesses of the components that hold state;
// #find that of findByData; #alerts the needs-you alerts before any status.
const harnesses: Record<string, FunctionComponent> = {
  '#select': SelectHarness,
  '#dialogs': DialogHarness,
  '#find': FindHarness,
  '#alerts': AlertsWithoutStatusHarness,
};
const Page = harnesses[location.hash] ?? Gallery;

const root = document.getElementById('root');
if (root) render(<Page />, root);
