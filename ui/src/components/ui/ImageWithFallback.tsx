import { Image, type ImageProps } from "@heroui/react";
import { useState } from "react";

export const defaultFallbackSrc = "/default-blurred.jpg";

export interface ImageWithFallbackProps extends ImageProps {
  fallbackSrc?: string;
}

/** Once loading has failed, this instance keeps showing the fallback, whatever `src` becomes. */
export function ImageWithFallback({ fallbackSrc, ...props }: ImageWithFallbackProps) {
  const [failed, setFailed] = useState(false);
  if (failed) return <Image {...props} src={fallbackSrc ? String(fallbackSrc) : defaultFallbackSrc} />;
  return <Image {...props} onError={() => setFailed(true)} />;
}
