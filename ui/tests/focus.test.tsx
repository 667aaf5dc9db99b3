import { act, fireEvent, render } from '@testing-library/preact';
import { useState } from 'preact/hooks';
import { describe, expect, it, vi } from 'vitest';
import { HeldButton } from '../src/components/HeldButton';
import { holdFocus } from '../src/logic/focus';

// A button that a test disables and enables, beside another control that can take the focus.
function Fixture({ onPress }: { onPress: () => void }) {
  const [disabled, setDisabled] = useState(false);
  return (
    <div>
      <HeldButton type="button" disabled={disabled} onClick={onPress}>
        Подключить
      </HeldButton>
      <button type="button" onClick={() => setDisabled((d) => !d)}>
        other
      </button>
    </div>
  );
}

function mount() {
  const onPress = vi.fn();
  const { getByText } = render(<Fixture onPress={onPress} />);
  const held = getByText('Подключить') as HTMLButtonElement;
  const other = getByText('other') as HTMLButtonElement;
  return { onPress, held, other };
}

const state = (b: HTMLButtonElement) => ({
  disabled: b.disabled,
  ariaDisabled: b.getAttribute('aria-disabled'),
  focused: document.activeElement === b,
});

// Asks it to take the focus, and lets it redraw to do so.
async function hold(button: HTMLButtonElement) {
  const took = holdFocus(button);
  await act(async () => {});
  return took;
}

const toggle = (other: HTMLButtonElement) =>
  act(() => {
    fireEvent.click(other);
  });

describe('a control disabled while it has the focus', () => {
  const CASES = [
    // Focused when it is disabled: it keeps the focus, announced as disabled.
    { name: 'with the focus', focus: true, then: { disabled: false, ariaDisabled: 'true', focused: true } },
    // Without the focus it is an ordinary disabled button, out of the Tab order.
    { name: 'without the focus', focus: false, then: { disabled: true, ariaDisabled: null, focused: false } },
  ];
  it.each(CASES)('$name', async ({ focus, then }) => {
    const { onPress, held, other } = mount();
    if (focus) await act(() => held.focus());
    await toggle(other);
    expect(state(held)).toEqual(then);
    // Presses do nothing while it is disabled, however it is disabled.
    await act(() => {
      fireEvent.click(held);
    });
    expect(onPress).not.toHaveBeenCalled();
    // Once the focus leaves it, it is disabled the ordinary way.
    await act(() => other.focus());
    expect(state(held)).toEqual({ disabled: true, ariaDisabled: null, focused: false });
    // The focus can be given to it all the same, and it keeps it.
    expect(await hold(held)).toBe(true);
    expect(state(held)).toEqual({ disabled: false, ariaDisabled: 'true', focused: true });
    // Enabled again, it is an ordinary button with the focus, and takes presses.
    await toggle(other);
    expect(state(held)).toEqual({ disabled: false, ariaDisabled: null, focused: true });
    await act(() => {
      fireEvent.click(held);
    });
    expect(onPress).toHaveBeenCalledTimes(1);
  });

  // Asked to take the focus while disabled, it may not get it (its panel is hidden for want of
  // room, say): it answers so and stays an ordinary disabled control, and once enabled it is an
  // ordinary enabled one, announced as such.
  it('that fails to take the focus carries no aria-disabled once enabled', async () => {
    const { held, other } = mount();
    await toggle(other);
    const focus = vi.spyOn(held, 'focus').mockImplementation(() => {});
    expect(await hold(held)).toBe(false);
    expect(focus).toHaveBeenCalled();
    expect(state(held)).toEqual({ disabled: true, ariaDisabled: null, focused: false });
    await toggle(other);
    expect(state(held)).toEqual({ disabled: false, ariaDisabled: null, focused: false });
  });
});
