// The page routes. Every page sits under the "(root)" group, which adds nothing to its path.
import { createRootRoute, createRoute, Navigate, type AnyRoute } from "@tanstack/react-router";
import type { ReactElement } from "react";
import { DashboardPage } from "../features/dashboard/DashboardPage";
import { BatchImagesPage } from "../features/batch/BatchImagesPage";
import { BatchVideosPage } from "../features/batch/BatchVideosPage";
import { CompressImagePage } from "../features/image/CompressImagePage";
import { CompressVideoPage } from "../features/video/CompressVideoPage";
import { SettingsPage } from "../features/settings/SettingsPage";
import { Root } from "./Root";

export const rootRoute = createRootRoute({
  component: Root,
  // A path that names no page leads to the dashboard.
  notFoundComponent: () => <Navigate to="/" replace />,
});

function page(id: string, path: string, component: () => ReactElement) {
  const route = createRoute({ getParentRoute: () => rootRoute, path, component });
  // The group name lives in the id alone, as a file-based route tree would name it.
  return route.update({ id, path } as never) as unknown as AnyRoute;
}

export const rootIndexRoute = page("/(root)/", "/", DashboardPage);
export const rootCompressRoute = page("/(root)/compress", "/compress", CompressVideoPage);
export const rootBatchRoute = page("/(root)/batch", "/batch", BatchVideosPage);
export const rootImageCompressRoute = page("/(root)/image-compress", "/image-compress", CompressImagePage);
export const rootImageBatchRoute = page("/(root)/image-batch", "/image-batch", BatchImagesPage);
export const rootSettingsRoute = page("/(root)/settings", "/settings", SettingsPage);

export const rootRouteChildren = {
  rootIndexRoute,
  rootCompressRoute,
  rootBatchRoute,
  rootImageCompressRoute,
  rootImageBatchRoute,
  rootSettingsRoute,
};

export const routeTree = rootRoute.addChildren(rootRouteChildren);
