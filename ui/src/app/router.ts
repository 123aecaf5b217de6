import type { HistoryLocation } from "@tanstack/history";
import { createBrowserHistory, createRouter } from "@tanstack/react-router";
import { routeTree } from "./routeTree";

// The window loads the document by its file name; to the router that address is the dashboard's.
// The address itself is left as it is until the first navigation.
export const documentPath = "/index.html";

function readLocation(): HistoryLocation {
  const { pathname, search, hash } = window.location;
  const path = pathname === documentPath ? "/" : pathname;
  return { href: path + search + hash, pathname: path, search, hash, state: window.history.state };
}

export function createAppRouter() {
  const history = createBrowserHistory({ parseLocation: readLocation });
  return createRouter({ routeTree, history, defaultPreload: "intent" });
}

export type AppRouter = ReturnType<typeof createAppRouter>;
