import { render } from 'preact';
import './styles/foundation.css';
import './styles/vok.css';
import './styles/app.css';
import { App } from './frame/app';
import { chooseTransport } from './transport';

const transport = chooseTransport();
const root = document.getElementById('root');
if (root) render(<App transport={transport} />, root);
