import { useEffect, useRef } from 'preact/hooks';
import { useFocusTrap, useHeldDisabled } from '../logic/focus';
import * as T from '../texts';
import { HeldButton } from './HeldButton';

interface LinkDialogProps {
  draft: string;
  busy: boolean;
  error: string;
  onDraft: (text: string) => void;
  onSubmit: () => void;
  onClose: () => void;
}

// The dialog in which a subscription link is pasted. The field is masked: the link is never shown.
export function LinkDialog(props: LinkDialogProps) {
  const dialog = useRef<HTMLElement>(null);
  const field = useRef<HTMLInputElement>(null);
  useFocusTrap(dialog, { initial: field });
  // The field is disabled while an import runs; when it has the focus then (the link was sent with
  // Enter), it keeps it, read-only. When the import has failed and the dialog stays, the focus is
  // back in the field, with the link as typed.
  const fieldState = useHeldDisabled<HTMLInputElement>(props.busy, field);
  const wasBusy = useRef(props.busy);
  useEffect(() => {
    if (wasBusy.current && !props.busy) field.current?.focus();
    wasBusy.current = props.busy;
  }, [props.busy]);
  const closeFromBackdrop = (event: MouseEvent) => {
    if (event.target === event.currentTarget && !props.busy) props.onClose();
  };
  return (
    <div class="picker-backdrop" onMouseDown={closeFromBackdrop}>
      <section
        ref={dialog}
        class="process-picker subscription-dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby="subscription-title"
      >
        <div class="picker-header">
          <div>
            <p class="eyebrow">{T.DIALOG_EYEBROW}</p>
            <h2 id="subscription-title">{T.DIALOG_TITLE}</h2>
          </div>
          <HeldButton
            type="button"
            class="close-picker"
            aria-label={T.CLOSE_LABEL}
            disabled={props.busy}
            onClick={props.onClose}
          >
            {T.CLOSE_MARK}
          </HeldButton>
        </div>
        <p class="picker-help">{T.DIALOG_HELP}</p>
        <label class="subscription-field">
          <span>{T.LINK_FIELD_LABEL}</span>
          <input
            {...fieldState.props}
            readOnly={fieldState.held}
            type="password"
            placeholder={T.LINK_FIELD_PLACEHOLDER}
            autocomplete="off"
            spellcheck={false}
            value={props.draft}
            onInput={(event) => props.onDraft(event.currentTarget.value)}
            onKeyDown={(event) => {
              if (event.key === 'Enter') {
                event.preventDefault();
                props.onSubmit();
              }
            }}
          />
        </label>
        {props.error !== '' && (
          <p class="notice error" role="alert">
            {props.error}
          </p>
        )}
        <div class="picker-footer">
          <span>{T.DIALOG_FOOTER}</span>
          <HeldButton
            type="button"
            class="button primary"
            disabled={props.busy || props.draft.trim() === ''}
            onClick={props.onSubmit}
          >
            {props.busy ? T.BUTTON_CHECKING : T.BUTTON_ADD}
          </HeldButton>
        </div>
      </section>
    </div>
  );
}
