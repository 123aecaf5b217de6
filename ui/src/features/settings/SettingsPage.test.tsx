import { render, screen, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { Toaster } from "sonner";
import { describe, expect, it, vi } from "vitest";
import { installFakeBridge } from "../../test/fake-bridge";
import { press } from "../../test/press";
import { SettingsPage } from "./SettingsPage";

// The page without its frame: the sidebar needs a router, which these cases do not.
vi.mock("../../components/layout/AppLayout", () => ({
  AppLayout: ({ children }: { children: ReactNode }) => <div>{children}</div>,
}));

function renderPage() {
  return render(
    <>
      <SettingsPage />
      <Toaster />
    </>,
  );
}

const clearButton = () => screen.getByTestId("clear-cache");

describe("Clear Cache", () => {
  it("asks first, and clears on the second press", async () => {
    const fake = installFakeBridge({ get_available_video_encoders: [] });
    renderPage();
    await press(clearButton());
    expect(fake.argsOf("delete_cache")).toHaveLength(0);
    expect(clearButton().textContent).toContain("Confirm");
    await press(clearButton());
    expect(fake.argsOf("delete_cache")).toEqual([{}]);
    await screen.findByText("All caches were cleared.");
    await waitFor(() => expect(clearButton().textContent).not.toContain("Confirm"));
  });

  it("keeps the confirm state after a failure, so the next press tries again at once", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    let fail = true;
    const fake = installFakeBridge({
      get_available_video_encoders: () => Promise.reject("no sidecar"),
      delete_cache: () => (fail ? Promise.reject("busy") : null),
    });
    renderPage();
    await press(clearButton());
    await press(clearButton());
    await screen.findByText("Could not clear cache at the moment.");
    expect(clearButton().textContent).toContain("Confirm");
    fail = false;
    await press(clearButton());
    expect(fake.argsOf("delete_cache")).toHaveLength(2);
    await screen.findByText("All caches were cleared.");
  });
});

describe("templates", () => {
  it("a press stores exactly the template's values", async () => {
    installFakeBridge({ get_available_video_encoders: [] });
    localStorage.setItem("kestrel_compress_defaults", JSON.stringify({ preferredEncoder: "cpu", shouldMuteVideo: true }));
    renderPage();
    await press(screen.getByRole("button", { name: "Web" }));
    expect(JSON.parse(localStorage.getItem("kestrel_compress_defaults")!)).toStrictEqual({
      presetName: "thunderbolt",
      quality: 45,
      outputFormat: "mp4",
      shouldMuteVideo: false,
      preferredEncoder: "auto",
      shouldEnableQuality: true,
      conflictPolicy: "rename",
    });
  });
});
