import { act, fireEvent } from "@testing-library/react";

/** Presses an element as a pointer does: the kit's buttons act on the press, not on click alone. */
export async function press(el: HTMLElement): Promise<void> {
  await act(async () => {
    fireEvent.pointerDown(el);
    fireEvent.pointerUp(el);
    fireEvent.click(el);
  });
}
