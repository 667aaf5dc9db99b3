import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { invokeCommand } from '../bridge';
import { controlsIn, focusTrapped, useFocusArea, useFocusTrap } from '../logic/focus';
import {
  CHECK_EVERY_MS,
  FIRST_CHECK_MS,
  INITIAL_UPDATE_STATUS,
  INSTALL_GUARD_MS,
  isSet,
  knownTotal,
  progressLine,
  UPDATE_POLL_MS,
} from '../logic/updates';
import * as T from '../texts';
import type { UpdateStatus } from '../types';
import { useScrollStop } from '../logic/scrollStop';
import { HeldButton } from './HeldButton';

interface UpdatesWidgetProps {
  // Told whether an update install is under way.
  onInstalling: (installing: boolean) => void;
  // While it answers true (a subscription command runs), Escape does nothing.
  escapeHeld?: () => boolean;
}

// The application's update state in the sidebar: a status poll every second, a check 5 s after
// start and every 6 hours, one check or download at a time, and the install.
export function UpdatesWidget({ onInstalling, escapeHeld }: UpdatesWidgetProps) {
  const [updateStatus, setUpdateStatus] = useState<UpdateStatus>(INITIAL_UPDATE_STATUS);
  const [popoverOpen, setPopoverOpen] = useState(false);
  const [confirmOpen, setConfirmOpen] = useState(false);
  const [updateError, setUpdateError] = useState('');
  const [busyShown, setBusyShown] = useState(false);
  // Bookkeeping that two clicks or timer firings in quick succession must already see.
  const updateBusy = useRef(false);
  const installRequested = useRef(false);
  const updateEpoch = useRef(0);
  const lastSeenVersion = useRef('');
  const pollInFlight = useRef(false);
  const alive = useRef(true);
  const report = useRef(onInstalling);
  report.current = onInstalling;
  const escapeHeldNow = useRef(escapeHeld);
  escapeHeldNow.current = escapeHeld;
  const escapeWorks = () => !(escapeHeldNow.current?.() ?? false);
  const entry = useRef<HTMLButtonElement>(null);
  const installButton = useRef<HTMLButtonElement>(null);
  // "Установить обновление" ignores presses for a moment after it has appeared.
  const installGuard = useRef(false);
  const [installGuarded, setInstallGuarded] = useState(false);

  // Every status that reaches the widget goes through here. During an install only statuses of
  // the install are taken; a version not seen before opens the popover.
  const apply = (status: UpdateStatus) => {
    if (installRequested.current && status.phase !== 'installing') return;
    setUpdateStatus(status);
    if (isSet(status.version) && status.version !== lastSeenVersion.current) {
      lastSeenVersion.current = status.version;
      setPopoverOpen(true);
    }
  };

  // One check or download at a time; a request meanwhile is dropped, not queued.
  const run = async (command: 'check_update' | 'download_update') => {
    if (updateBusy.current || installRequested.current) return;
    updateBusy.current = true;
    setBusyShown(true);
    updateEpoch.current += 1;
    setUpdateError('');
    try {
      const status = await invokeCommand(command, {});
      if (alive.current) apply(status);
    } catch {
      if (alive.current) setUpdateError(T.UPDATE_COMMAND_FAILED);
    }
    updateEpoch.current += 1;
    updateBusy.current = false;
    if (alive.current) setBusyShown(false);
  };

  // A poll whose reply crosses the start or the end of a command is dropped.
  const poll = async () => {
    if (pollInFlight.current) return;
    pollInFlight.current = true;
    const epoch = updateEpoch.current;
    try {
      const status = await invokeCommand('update_status', {});
      if (alive.current && updateEpoch.current === epoch) apply(status);
    } catch {
      // A failed poll shows nothing; the next one asks again.
    }
    pollInFlight.current = false;
  };

  // Sent at once, also while the download command is in flight.
  const cancel = () => {
    setUpdateError('');
    invokeCommand('cancel_update', {}).then(
      (status) => {
        if (alive.current) apply(status);
      },
      () => {
        if (alive.current) setUpdateError(T.CANCEL_DOWNLOAD_FAILED);
      },
    );
  };

  const install = async () => {
    if (installRequested.current) return;
    installRequested.current = true;
    setConfirmOpen(false);
    setUpdateError('');
    report.current(true);
    setUpdateStatus((status) => ({ ...status, phase: 'installing', error: null }));
    try {
      // On success the program ends for the installer; an answer all the same changes nothing.
      await invokeCommand('install_update', {});
      return;
    } catch {
      // Falls through to the failure path.
    }
    if (!alive.current) return;
    installRequested.current = false;
    try {
      const status = await invokeCommand('update_status', {});
      if (alive.current) apply(status);
    } catch {
      if (alive.current) setUpdateStatus((status) => ({ ...status, phase: 'ready' }));
    }
    if (!alive.current) return;
    setUpdateError(T.INSTALL_FAILED);
    report.current(false);
  };

  // Started with the page, before its first paint (see PageRoot).
  useLayoutEffect(() => {
    alive.current = true;
    void poll();
    const pollTimer = setInterval(() => void poll(), UPDATE_POLL_MS);
    const firstCheck = setTimeout(() => void run('check_update'), FIRST_CHECK_MS);
    const checkTimer = setInterval(() => void run('check_update'), CHECK_EVERY_MS);
    return () => {
      alive.current = false;
      clearInterval(pollTimer);
      clearTimeout(firstCheck);
      clearInterval(checkTimer);
    };
  }, []);

  const installingPhase = updateStatus.phase === 'installing';
  useEffect(() => {
    report.current(installingPhase);
  }, [installingPhase]);

  // Escape closes the popover, unless a dialog or the install confirmation has the keyboard. It is
  // seen before the other listeners of the key, which may close a dialog (and redraw the page)
  // before a later listener runs.
  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key === 'Escape' && !focusTrapped() && escapeWorks()) setPopoverOpen(false);
    };
    window.addEventListener('keydown', onKeyDown, true);
    return () => window.removeEventListener('keydown', onKeyDown, true);
  }, []);

  // When the popover closes with the focus in it, the focus goes back to the entry button.
  const popover = useRef<HTMLElement>(null);
  useFocusArea(popover, { successors: () => [entry.current] });

  // When a download ends, the install button takes the place of the cancel button (or of the
  // download button, when the download ended between two polls), and ignores presses for a
  // moment. The guard ends with its time or with the next change of phase, whichever comes first.
  const shownPhase = useRef(updateStatus.phase);
  useLayoutEffect(() => {
    const before = shownPhase.current;
    shownPhase.current = updateStatus.phase;
    const guarded = updateStatus.phase === 'ready' && (before === 'downloading' || before === 'available');
    installGuard.current = guarded;
    setInstallGuarded(guarded);
    if (!guarded) return undefined;
    const timer = setTimeout(() => {
      installGuard.current = false;
      setInstallGuarded(false);
    }, INSTALL_GUARD_MS);
    return () => {
      clearTimeout(timer);
      installGuard.current = false;
    };
  }, [updateStatus.phase]);

  // When the button that had the focus leaves the action row (the download button when the
  // download starts or ends, the cancel button when the download ends or is cancelled), the focus
  // goes to the row's first button, the one that now stands for the next step, whether it takes
  // presses yet or not, else to the entry button.
  const actionRow = useRef<HTMLDivElement>(null);
  useFocusArea(actionRow, {
    successors: () => [...controlsIn(actionRow.current), entry.current],
    inOrder: true,
  });

  const openConfirm = () => {
    if (!installGuard.current) setConfirmOpen(true);
  };

  const { phase, version, notes, enabled } = updateStatus;
  const hasVersion = isSet(version);
  const errorLine = isSet(updateStatus.error) ? updateStatus.error : updateError;
  const total = knownTotal(updateStatus);

  return (
    <div class="app-updates">
      <button
        ref={entry}
        type="button"
        class="update-entry"
        aria-expanded={popoverOpen}
        onClick={() => setPopoverOpen((open) => !open)}
      >
        {hasVersion ? T.UPDATE_AVAILABLE_PREFIX + version : T.UPDATES_TITLE}
        {hasVersion && <span class="update-dot" role="img" aria-label={T.UPDATE_DOT_LABEL} />}
      </button>
      {popoverOpen && (
        <section ref={popover} class="update-popover" aria-label={T.UPDATES_TITLE}>
          <h3>{hasVersion ? T.UPDATE_HEADING_PREFIX + version : T.UPDATES_TITLE}</h3>
          {isSet(notes) && <UpdateNotes notes={notes} />}
          {!enabled && <p>{T.UPDATES_UNAVAILABLE}</p>}
          {phase === 'current' && <p role="status">{T.UPDATE_CURRENT}</p>}
          {phase === 'checking' && <p role="status">{T.UPDATE_CHECKING}</p>}
          {phase === 'downloading' && (
            <>
              <p role="status">{progressLine(updateStatus)}</p>
              {total !== null ? (
                <progress
                  key="known"
                  aria-label={T.UPDATE_PROGRESS_LABEL}
                  value={updateStatus.received}
                  max={total}
                />
              ) : (
                // A size not announced gives a bar without a value: it shows activity only.
                <progress key="unknown" aria-label={T.UPDATE_PROGRESS_LABEL} />
              )}
            </>
          )}
          {phase === 'ready' && <p>{T.UPDATE_READY}</p>}
          {phase === 'installing' && <p role="status">{T.UPDATE_INSTALLING}</p>}
          {errorLine !== '' && (
            <p class="update-error" role="alert">
              {errorLine}
            </p>
          )}
          {confirmOpen ? (
            <InstallConfirm
              onInstall={() => void install()}
              onCancel={() => setConfirmOpen(false)}
              escapeWorks={escapeWorks}
              returnTo={() => installButton.current ?? entry.current}
            />
          ) : (
            <div ref={actionRow} class="update-actions">
              {/* Each button is its own element: one that goes with the focus hands it on (above). */}
              {phase === 'available' && (
                <HeldButton
                  key="download"
                  type="button"
                  class="button primary"
                  disabled={busyShown}
                  onClick={() => void run('download_update')}
                >
                  {T.BUTTON_UPDATE_APP}
                </HeldButton>
              )}
              {phase === 'ready' && (
                <HeldButton
                  key="install"
                  buttonRef={installButton}
                  type="button"
                  class="button primary"
                  disabled={installGuarded}
                  onClick={openConfirm}
                >
                  {T.BUTTON_INSTALL_UPDATE}
                </HeldButton>
              )}
              {phase === 'downloading' && (
                <button key="cancel" type="button" class="button secondary" onClick={cancel}>
                  {T.BUTTON_CANCEL_DOWNLOAD}
                </button>
              )}
              {phase !== 'downloading' && phase !== 'installing' && phase !== 'ready' && (
                <HeldButton
                  key="check"
                  type="button"
                  class="button secondary"
                  disabled={!enabled || phase === 'checking' || busyShown}
                  onClick={() => void run('check_update')}
                >
                  {T.BUTTON_CHECK_UPDATES}
                </HeldButton>
              )}
              {phase !== 'installing' && (
                <button key="later" type="button" class="button secondary" onClick={() => setPopoverOpen(false)}>
                  {T.BUTTON_LATER}
                </button>
              )}
            </div>
          )}
        </section>
      )}
    </div>
  );
}

// The release notes as received, as text. Past their height they scroll, and are then a stop of
// the keyboard.
function UpdateNotes({ notes }: { notes: string }) {
  const scroll = useScrollStop();
  return (
    <p
      {...scroll.props}
      class="update-notes"
      role={scroll.stop ? 'region' : undefined}
      aria-label={scroll.stop ? T.UPDATE_NOTES_LABEL : undefined}
    >
      {notes}
    </p>
  );
}

interface InstallConfirmProps {
  onInstall: () => void;
  onCancel: () => void;
  // Whether Escape answers it now.
  escapeWorks: () => boolean;
  // Where the focus goes when the confirmation closes.
  returnTo: () => HTMLElement | null;
}

// The question before the install. It takes the focus when it opens, onto the answer that changes
// nothing, and gives it back when it closes; it is not modal, so Tab goes round its two answers
// only while the focus is on one of them. Escape answers it the same way as "Отмена".
function InstallConfirm({ onInstall, onCancel, escapeWorks, returnTo }: InstallConfirmProps) {
  const group = useRef<HTMLDivElement>(null);
  const cancelButton = useRef<HTMLButtonElement>(null);
  useFocusTrap(group, {
    initial: cancelButton,
    returnTo,
    modal: false,
    onEscape: () => {
      if (escapeWorks()) onCancel();
    },
  });
  return (
    <div ref={group} class="update-confirm" role="group" aria-label={T.INSTALL_CONFIRM_LABEL}>
      <p>{T.INSTALL_CONFIRM_QUESTION}</p>
      <button type="button" class="button primary" onClick={onInstall}>
        {T.BUTTON_INSTALL_RESTART}
      </button>
      <button ref={cancelButton} type="button" class="button secondary" onClick={onCancel}>
        {T.BUTTON_CANCEL}
      </button>
    </div>
  );
}
