import { useRef } from 'preact/hooks';
import discordIcon from '../assets/discord.png';
import telegramIcon from '../assets/telegram.png';
import { useEdgeFades } from '../logic/edgeFades';
import { controlsIn, useFocusArea, useFocusTrap } from '../logic/focus';
import { formatProcessCount } from '../logic/format';
import { appMark, otherAppsCount, pickerRows, processCaption } from '../logic/routing';
import * as T from '../texts';
import type { RoutingMode, RunningApp } from '../types';

// The Chrome mark: three sectors of a circle, a light ring and a blue centre.
function ChromeMark() {
  return (
    <svg class="chrome-mark" role="img" aria-label={T.CHROME_NAME} viewBox="0 0 48 48">
      <path fill="#ea4335" d="M24 24 24 3A21 21 0 0 1 42.19 34.5Z" />
      <path fill="#fbbc04" d="M24 24 42.19 34.5A21 21 0 0 1 5.81 34.5Z" />
      <path fill="#34a853" d="M24 24 5.81 34.5A21 21 0 0 1 24 3Z" />
      <circle cx="24" cy="24" r="10" fill="#eaf3ff" />
      <circle cx="24" cy="24" r="7.25" fill="#4285f4" />
    </svg>
  );
}

export function AppIcon({ app, onWindows }: { app: RunningApp; onWindows: boolean }) {
  const mark = appMark(app, onWindows);
  switch (mark.kind) {
    case 'chrome':
      return <ChromeMark />;
    case 'telegram':
    case 'discord':
      return (
        <img
          class="process-app-icon"
          src={mark.kind === 'telegram' ? telegramIcon : discordIcon}
          alt=""
          aria-hidden="true"
        />
      );
    case 'letters':
      return (
        <span class="generic-app-mark" aria-hidden="true">
          {mark.letters}
        </span>
      );
  }
}

interface AppPickerProps {
  onWindows: boolean;
  routingMode: RoutingMode;
  selectedPaths: readonly string[];
  runningApps: readonly RunningApp[];
  appsLoading: boolean;
  appsError: string;
  showAllApps: boolean;
  appSearch: string;
  onSearch: (text: string) => void;
  onReload: () => void;
  onToggleApp: (path: string) => void;
  onShowAll: (showAll: boolean) => void;
  onClose: () => void;
}

// The dialog in which applications are chosen. Every change takes effect at once.
export function AppPicker(props: AppPickerProps) {
  const dialog = useRef<HTMLElement>(null);
  const search = useRef<HTMLInputElement>(null);
  useFocusTrap(dialog, { initial: search });
  // A row that leaves the list with the focus on it (an application that the popular view shows
  // only while it is selected) hands the focus to the row now in its place, else to the last
  // row, else to the search field.
  const list = useRef<HTMLDivElement>(null);
  const listRef = useEdgeFades('rows', list);
  useFocusArea(list, {
    successors: ({ index }) => {
      const rows = controlsIn(list.current);
      return [rows[index], rows.at(-1), search.current];
    },
  });
  const closeFromBackdrop = (event: MouseEvent) => {
    if (event.target === event.currentTarget) props.onClose();
  };
  const rows = pickerRows(
    props.runningApps,
    props.selectedPaths,
    props.showAllApps,
    props.appSearch,
    props.onWindows,
  );
  return (
    <div class="picker-backdrop" onMouseDown={closeFromBackdrop}>
      <section
        ref={dialog}
        class="process-picker"
        role="dialog"
        aria-modal="true"
        aria-labelledby="process-picker-title"
      >
        <div class="picker-header">
          <div>
            <p class="eyebrow">
              {props.routingMode === 'bypass' ? T.PICKER_EYEBROW_BYPASS : T.PICKER_EYEBROW_VPN}
            </p>
            <h2 id="process-picker-title">{T.PICKER_TITLE}</h2>
          </div>
          <button
            type="button"
            class="close-picker"
            aria-label={T.CLOSE_LABEL}
            onClick={props.onClose}
          >
            {T.CLOSE_MARK}
          </button>
        </div>
        <p class="picker-help">{T.PICKER_HELP}</p>
        <div class="picker-search">
          <label class="search-field">
            <input
              ref={search}
              type="text"
              aria-label={T.APP_SEARCH_LABEL}
              placeholder={T.APP_SEARCH_PLACEHOLDER}
              value={props.appSearch}
              onInput={(event) => props.onSearch(event.currentTarget.value)}
            />
          </label>
          <button type="button" class="button secondary" onClick={props.onReload}>
            {T.RELOAD_MARK}
          </button>
        </div>
        <div ref={listRef} class="app-list">
          {props.appsLoading ? (
            <p class="muted-note">{T.APPS_LOADING}</p>
          ) : rows.length === 0 ? (
            <div class="empty-state">
              <p>{T.NO_MATCHING_APPS}</p>
            </div>
          ) : (
            rows.map((app, i) => {
              const selected = props.selectedPaths.includes(app.path);
              return (
                <button
                  key={`${i}:${app.path}`}
                  type="button"
                  class="app-row"
                  aria-pressed={selected}
                  onClick={() => props.onToggleApp(app.path)}
                >
                  <AppIcon app={app} onWindows={props.onWindows} />
                  <span class="app-copy">
                    <strong>{app.name}</strong>
                    <small>
                      {processCaption(app, props.onWindows, formatProcessCount(app.processCount))}
                    </small>
                  </span>
                  <span class={selected ? 'switch on' : 'switch'}>
                    <span />
                  </span>
                </button>
              );
            })
          )}
        </div>
        {!props.appsLoading && props.onWindows && (
          <button
            type="button"
            class="other-processes-button"
            onClick={() => props.onShowAll(!props.showAllApps)}
          >
            {props.showAllApps
              ? T.SHOW_POPULAR
              : T.OTHER_PROCESSES_PREFIX +
                otherAppsCount(props.runningApps, props.onWindows) +
                T.OTHER_PROCESSES_SUFFIX}
          </button>
        )}
        {props.appsError !== '' && <p class="notice error">{props.appsError}</p>}
        <div class="picker-footer">
          <span>{T.PICKER_SELECTED_PREFIX + props.selectedPaths.length}</span>
          <button type="button" class="button primary" onClick={props.onClose}>
            {T.PICKER_DONE}
          </button>
        </div>
      </section>
    </div>
  );
}
