import { useEffect, useRef, useState } from 'preact/hooks';
import { invokeCommand } from '../bridge';
import * as T from '../texts';
import type { RoutingMode, RunningApp } from '../types';
import {
  fallbackApps,
  loadSelectedPaths,
  readRoutingMode,
  reconcileSelection,
  ROUTING_MODE_KEY,
  SELECTED_PATHS_KEY,
  toggleMember,
} from './routing';
import { readStored, writeStored } from './storage';

export interface Routing {
  routingMode: RoutingMode;
  setRoutingMode(mode: RoutingMode): void;
  selectedPaths: readonly string[];
  // Adds or removes an application; refused while `blocked` (a tunnel up or a connect under way).
  toggleApp(path: string, blocked: boolean): void;
  runningApps: readonly RunningApp[];
  appsLoading: boolean;
  appsError: string;
  reloadRunningApps(): Promise<void>;
  pickerOpen: boolean;
  setPickerOpen(open: boolean): void;
  showAllApps: boolean;
  setShowAllApps(showAll: boolean): void;
  appSearch: string;
  setAppSearch(text: string): void;
}

// The routing settings of the page: read from local storage once, written back at once and after
// every change.
export function useRouting(onWindows: boolean): Routing {
  const [routingMode, setRoutingMode] = useState<RoutingMode>(() =>
    readRoutingMode(readStored(ROUTING_MODE_KEY)),
  );
  const [selectedPaths, setSelectedPaths] = useState<readonly string[]>(() =>
    loadSelectedPaths(readStored(SELECTED_PATHS_KEY), onWindows),
  );
  const [runningApps, setRunningApps] = useState<readonly RunningApp[]>(() =>
    fallbackApps(onWindows),
  );
  const [appsLoading, setAppsLoading] = useState(true);
  const [appsError, setAppsError] = useState('');
  const [pickerOpen, setPickerOpen] = useState(false);
  const [showAllApps, setShowAllApps] = useState(false);
  const [appSearch, setAppSearch] = useState('');
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  useEffect(() => writeStored(ROUTING_MODE_KEY, routingMode), [routingMode]);
  useEffect(() => writeStored(SELECTED_PATHS_KEY, JSON.stringify(selectedPaths)), [selectedPaths]);

  // Reloads are not serialised: each answer is applied when it arrives.
  const reloadRunningApps = async () => {
    setAppsLoading(true);
    setAppsError('');
    try {
      const apps = await invokeCommand('list_running_apps', {});
      if (!alive.current) return;
      setRunningApps(apps);
      setSelectedPaths((current) => reconcileSelection(current, apps, onWindows));
    } catch {
      if (!alive.current) return;
      setRunningApps(fallbackApps(onWindows));
      setAppsError(T.APPS_UNAVAILABLE);
    }
    setAppsLoading(false);
  };

  return {
    routingMode,
    setRoutingMode,
    selectedPaths,
    toggleApp(path, blocked) {
      if (blocked) return;
      setSelectedPaths((current) => toggleMember(current, path));
    },
    runningApps,
    appsLoading,
    appsError,
    reloadRunningApps,
    pickerOpen,
    setPickerOpen,
    showAllApps,
    setShowAllApps,
    appSearch,
    setAppSearch,
  };
}
