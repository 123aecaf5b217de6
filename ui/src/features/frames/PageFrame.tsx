import type { ReactNode } from "react";
import { AppLayout } from "../../components/layout/AppLayout";

/** The frame of a page whose tools are still to come. */
export function PageFrame({ title, children }: { title: string; children?: ReactNode }) {
  return (
    <AppLayout>
      <h1 className="text-3xl font-bold tracking-tight">{title}</h1>
      {children}
    </AppLayout>
  );
}

export const CompressVideoPage = () => <PageFrame title="Compress Video" />;
export const BatchVideosPage = () => <PageFrame title="Batch Videos" />;
export const CompressImagePage = () => <PageFrame title="Compress Image" />;
export const BatchImagesPage = () => <PageFrame title="Batch Images" />;
