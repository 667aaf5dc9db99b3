import 'flag-icons/css/flag-icons.min.css';
import './styles.css';
import { render } from 'preact';
import { PageRoot } from './components/PageRoot';

const root = document.getElementById('root');
if (root !== null) render(<PageRoot />, root);
