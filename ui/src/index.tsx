import './theme.css';
import { boot } from './entry';

void boot(document);
