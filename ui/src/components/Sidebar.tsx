import { APP_VERSION } from '../config';
import { onWindows } from '../logic/platform';
import * as T from '../texts';
import { BrandMark } from './BrandMark';
import { UpdatesWidget } from './UpdatesWidget';

export type Section = keyof typeof T.SECTIONS;
export const SECTION_KEYS: readonly Section[] = ['connection', 'routing', 'subscription'];

interface SidebarProps {
  activeSection: Section;
  onSection: (section: Section) => void;
  onInstalling: (installing: boolean) => void;
  // While it answers true, Escape does nothing.
  escapeHeld?: () => boolean;
}

export function Sidebar({ activeSection, onSection, onInstalling, escapeHeld }: SidebarProps) {
  return (
    <aside class="sidebar">
      <div class="wordmark">
        <BrandMark />
        <div>
          <div>
            <strong>{T.WORDMARK_NAME}</strong>
            <span>{T.WORDMARK_SUFFIX}</span>
          </div>
          <small>{T.TAGLINE}</small>
        </div>
      </div>
      <nav aria-label={T.NAV_LABEL}>
        {SECTION_KEYS.map((key) => {
          const active = key === activeSection;
          return (
            <button
              key={key}
              type="button"
              class={active ? 'nav-item active' : 'nav-item'}
              aria-current={active ? 'page' : undefined}
              onClick={() => onSection(key)}
            >
              <span aria-hidden="true">{T.SECTIONS[key].symbol}</span>
              {T.SECTIONS[key].label}
            </button>
          );
        })}
      </nav>
      <div class="sidebar-bottom">
        <UpdatesWidget onInstalling={onInstalling} escapeHeld={escapeHeld} />
        <span class="edition">{T.EDITION}</span>
        <p>
          {T.PRODUCT_LINE}
          <b>{APP_VERSION}</b>
        </p>
        <small>
          {onWindows ? T.PLATFORM_WINDOWS : T.PLATFORM_OTHER}
          {T.PLATFORM_SUFFIX}
        </small>
      </div>
    </aside>
  );
}
