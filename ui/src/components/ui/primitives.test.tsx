import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useState } from "react";
import { press } from "../../test/press";
import { Button, Select, SelectItem } from "./kit";
import { ImageWithFallback } from "./ImageWithFallback";
import { AlertModal } from "./Modal";

// The kit's image learns of a failure from a loader image of its own; this one fails every load
// whose address contains "broken".
class LoaderImage {
  onload: ((e: Event) => void) | null = null;
  onerror: ((e: Event) => void) | null = null;
  complete = false;
  naturalWidth = 0;
  set src(value: string) {
    setTimeout(() => (value.includes("broken") ? this.onerror : this.onload)?.(new Event("x")), 0);
  }
}

describe("ImageWithFallback", () => {
  const shown = (container: HTMLElement) => container.querySelector("img")!.getAttribute("src");

  it("shows the fallback after a failure and keeps it when src changes", async () => {
    vi.stubGlobal("Image", LoaderImage);
    const { container, rerender } = render(<ImageWithFallback src="/broken.png" alt="x" />);
    await waitFor(() => expect(shown(container)).toBe("/default-blurred.jpg"));
    rerender(<ImageWithFallback src="/fine.png" alt="x" />);
    await new Promise((r) => setTimeout(r, 20));
    expect(shown(container)).toBe("/default-blurred.jpg");
    vi.unstubAllGlobals();
  });

  it("uses the given fallback, and a new instance starts without the failure", async () => {
    vi.stubGlobal("Image", LoaderImage);
    const first = render(<ImageWithFallback src="/broken.png" fallbackSrc="/other.jpg" alt="x" />);
    await waitFor(() => expect(shown(first.container)).toBe("/other.jpg"));
    first.unmount();
    const second = render(<ImageWithFallback src="/fine.png" alt="x" />);
    await new Promise((r) => setTimeout(r, 20));
    expect(shown(second.container)).toBe("/fine.png");
    vi.unstubAllGlobals();
  });
});

describe("AlertModal", () => {
  it("shows the title, description and footer; the footer closes through the handle", async () => {
    const onClose = vi.fn();
    render(
      <AlertModal
        alertType="error"
        discloser={{ isOpen: true, onClose }}
        title="Something failed"
        description="Try again later."
        renderFooter={({ closeModal }) => <button onClick={closeModal}>Close it</button>}
      />,
    );
    expect(await screen.findByText("Something failed")).toBeTruthy();
    expect(screen.getByText("Try again later.")).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByText("Close it")));
    expect(onClose).toHaveBeenCalled();
  });

  it("draws nothing while closed", () => {
    render(<AlertModal discloser={{ isOpen: false, onClose: () => {} }} title="Hidden" />);
    expect(screen.queryByText("Hidden")).toBeNull();
  });
});

describe("Button", () => {
  it("puts font-medium before the caller's classes and lets the caller's props win", () => {
    render(
      <Button className="px-1" variant="solid" data-testid="b">
        Go
      </Button>,
    );
    const b = screen.getByTestId("b");
    expect(b.className).toMatch(/font-medium.*px-1/);
    expect(b.getAttribute("data-testid")).toBe("b");
  });
});

describe("Select", () => {
  function Choice() {
    const [chosen, setChosen] = useState("a");
    return (
      <>
        <Select data-testid="choice" aria-label="Choice" disallowEmptySelection selectedKeys={[chosen]} onSelectionChange={(k) => k !== "all" && setChosen(String([...k][0]))}>
          <SelectItem key="a">Alpha</SelectItem>
          <SelectItem key="b">Beta</SelectItem>
        </Select>
        <output data-testid="chosen">{chosen}</output>
      </>
    );
  }
  // The kit's list looks its entries up with CSS.escape, which the test document lacks.
  beforeEach(() => vi.stubGlobal("CSS", { escape: (text: string) => text.replace(/["\\]/g, "\\$&") }));
  afterEach(() => vi.unstubAllGlobals());
  const trigger = () => screen.getByTestId("choice").closest("[data-slot=base]")!.querySelector("button")!;

  it.each([
    ["the chosen entry", "Alpha", "a"],
    ["another entry", "Beta", "b"],
  ])("closes its list when %s is chosen, always keeping one chosen", async (_n, entry, chosen) => {
    render(<Choice />);
    await press(trigger());
    await press(await screen.findByRole("option", { name: entry }));
    await waitFor(() => expect(screen.queryByRole("listbox")).toBeNull());
    expect(screen.getByTestId("chosen").textContent).toBe(chosen);
  }, 20000);
});
