// The page routes. Every page sits under the "(root)" group, which adds nothing to its path.
import { createRootRoute, createRoute, lazyRouteComponent, Navigate, type AnyRoute } from "@tanstack/react-router";
import type { RouteComponent } from "@tanstack/react-router";
import { DashboardPage } from "../features/dashboard/DashboardPage";
import { Root } from "./Root";

// The dashboard is the first page shown and comes with the main script; every other page is a
// chunk of its own, fetched when its link is hovered or focused, or when it is opened.
const CompressVideoPage = lazyRouteComponent(() => import("../features/video/CompressVideoPage"), "CompressVideoPage");
const BatchVideosPage = lazyRouteComponent(() => import("../features/batch/BatchVideosPage"), "BatchVideosPage");
const CompressImagePage = lazyRouteComponent(() => import("../features/image/CompressImagePage"), "CompressImagePage");
const BatchImagesPage = lazyRouteComponent(() => import("../features/batch/BatchImagesPage"), "BatchImagesPage");
const SettingsPage = lazyRouteComponent(() => import("../features/settings/SettingsPage"), "SettingsPage");

export const rootRoute = createRootRoute({
  component: Root,
  // A path that names no page leads to the dashboard.
  notFoundComponent: () => <Navigate to="/" replace />,
});

function page(id: string, path: string, component: RouteComponent) {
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
