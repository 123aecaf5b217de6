import { createRouter } from "@tanstack/react-router";
import { routeTree } from "./routeTree";

export function createAppRouter() {
  return createRouter({ routeTree, defaultPreload: "intent" });
}

export type AppRouter = ReturnType<typeof createAppRouter>;
