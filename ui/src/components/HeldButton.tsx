import type { JSX, Ref } from 'preact';
import { useHeldDisabled } from '../logic/focus';

type HeldButtonProps = Omit<JSX.IntrinsicElements['button'], 'disabled' | 'ref'> & {
  disabled?: boolean;
  buttonRef?: Ref<HTMLButtonElement>;
};

// A button that keeps the keyboard focus when it is disabled while it has it (see
// `useHeldDisabled`); a press while it is disabled does nothing.
export function HeldButton({ disabled = false, buttonRef, onClick, onFocus, onBlur, ...rest }: HeldButtonProps) {
  const { props } = useHeldDisabled<HTMLButtonElement>(disabled, buttonRef);
  return (
    <button
      {...rest}
      {...props}
      onFocus={(event) => {
        props.onFocus();
        onFocus?.(event);
      }}
      onBlur={(event) => {
        props.onBlur();
        onBlur?.(event);
      }}
      onClick={(event) => {
        if (disabled) {
          event.preventDefault();
          return;
        }
        onClick?.(event);
      }}
    />
  );
}
