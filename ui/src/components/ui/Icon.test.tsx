import { render } from "@testing-library/react";
import { expect, it, vi } from "vitest";
import { iconRegistry } from "../icons/registry";
import { Icon } from "./Icon";

it("has the 26 pictures, each rendering an svg sized size/20 rem", () => {
  expect(Object.keys(iconRegistry)).toHaveLength(26);
  for (const name of Object.keys(iconRegistry)) {
    const { container, unmount } = render(<Icon name={name} size={30} className="x" />);
    const svg = container.querySelector("svg")!;
    expect(svg.style.width).toBe("1.5rem");
    expect(svg.getAttribute("class")).toBe("x");
    unmount();
  }
});

it("renders nothing for an unknown name and warns once per render", () => {
  const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
  const { container } = render(<Icon name="unknown" />);
  expect(container.innerHTML).toBe("");
  expect(warn).toHaveBeenCalledTimes(1);
  expect(warn).toHaveBeenCalledWith("No such icon named unknown");
});
