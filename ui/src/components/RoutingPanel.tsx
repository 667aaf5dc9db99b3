import { useRef } from 'preact/hooks';
import { useFirstControlArea } from '../logic/focus';
import { selectedAppNames } from '../logic/routing';
import * as T from '../texts';
import type { RoutingMode, RunningApp } from '../types';
import { HeldButton } from './HeldButton';

interface RoutingPanelProps {
  routingMode: RoutingMode;
  selectedPaths: readonly string[];
  runningApps: readonly RunningApp[];
  locked: boolean;
  onMode: (mode: RoutingMode) => void;
  onOpenPicker: () => void;
}

export function RoutingPanel(props: RoutingPanelProps) {
  const { routingMode, selectedPaths } = props;
  const perApp = routingMode !== 'system';
  const panel = useRef<HTMLElement>(null);
  useFirstControlArea(panel);
  return (
    <section ref={panel} class="panel routing-panel">
      <div class="panel-heading">
        <div>
          <h2>{T.ROUTING_TITLE}</h2>
          <p>{T.ROUTING_LINE}</p>
        </div>
      </div>
      <div class="routing-options">
        {T.ROUTING_MODES.map((mode) => {
          const selected = mode.value === routingMode;
          return (
            <HeldButton
              key={mode.value}
              type="button"
              class={selected ? 'routing-option selected' : 'routing-option'}
              aria-pressed={selected}
              disabled={props.locked}
              onClick={() => props.onMode(mode.value)}
            >
              <span class="mode-icon" aria-hidden="true">
                {mode.icon}
              </span>
              <span class="routing-option-copy">
                <strong>{mode.label}</strong>
                <small>{mode.description}</small>
              </span>
              <span class="selection-dot" aria-hidden="true">
                {selected ? T.SELECTED_MARK : ''}
              </span>
            </HeldButton>
          );
        })}
      </div>
      {perApp ? (
        <div class="app-selection">
          <div class="panel-heading">
            <div>
              <h3>
                {routingMode === 'selected' ? T.APPS_HEADING_SELECTED : T.APPS_HEADING_BYPASS}{' '}
                <span class="count">{selectedPaths.length}</span>
              </h3>
              <p>{routingMode === 'selected' ? T.APPS_LINE_SELECTED : T.APPS_LINE_BYPASS}</p>
            </div>
            <HeldButton
              type="button"
              class="button secondary"
              disabled={props.locked}
              onClick={props.onOpenPicker}
            >
              {T.BUTTON_CHOOSE_APPS}
            </HeldButton>
          </div>
          <div class="selected-chips">
            {selectedAppNames(selectedPaths, props.runningApps).map((name, i) => (
              <span key={selectedPaths[i]} class="app-chip">
                {name}
              </span>
            ))}
          </div>
          <p class="muted-note">{T.PROCESS_RULE_NOTE}</p>
          <p class="muted-note">{T.DNS_NOTE}</p>
        </div>
      ) : (
        <div class="routing-summary">
          <span aria-hidden="true">{T.SYSTEM_SUMMARY_ICON}</span>
          <div>
            <strong>{T.SYSTEM_SUMMARY_TITLE}</strong>
            <p>{T.SYSTEM_SUMMARY_LINE}</p>
          </div>
        </div>
      )}
      {props.locked && <p class="muted-note">{T.ROUTING_LOCKED_NOTE}</p>}
    </section>
  );
}
