// The program's own pictures. All paint in the current text colour except the logo.
import type { ReactElement, SVGProps } from "react";

type Picture = (props: SVGProps<SVGSVGElement>) => ReactElement;

const line = (children: ReactElement | ReactElement[]): Picture =>
  function LinePicture(props) {
    return (
      <svg
        viewBox="0 0 24 24"
        fill="none"
        stroke="currentColor"
        strokeWidth={2}
        strokeLinecap="round"
        strokeLinejoin="round"
        aria-hidden="true"
        {...props}
      >
        {children}
      </svg>
    );
  };

export const iconRegistry = {
  logo: function Logo(props: SVGProps<SVGSVGElement>) {
    return (
      <svg viewBox="0 0 64 64" aria-hidden="true" {...props}>
        <rect x="2" y="2" width="60" height="60" rx="14" fill="#000000" />
        <path d="M14 40c8-14 20-22 36-24-6 6-10 12-12 20l-8-4-6 10z" fill="#EDA600" />
        <path d="M22 44h20M26 50h12" stroke="#EDA600" strokeWidth="3" strokeLinecap="round" />
        <circle cx="44" cy="22" r="2.5" fill="#000000" />
      </svg>
    );
  },
  moon: line(<path d="M20 14.5A8 8 0 1 1 9.5 4a6.5 6.5 0 0 0 10.5 10.5z" />),
  sun: line([
    <circle key="c" cx="12" cy="12" r="4" />,
    <path key="r" d="M12 2v2M12 20v2M4.9 4.9l1.4 1.4M17.7 17.7l1.4 1.4M2 12h2M20 12h2M4.9 19.1l1.4-1.4M17.7 6.3l1.4-1.4" />,
  ]),
  videoFile: line([
    <path key="f" d="M14 2H6a2 2 0 0 0-2 2v16a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2V8z" />,
    <path key="c" d="M14 2v6h6" />,
    <path key="p" d="M10 11.5v5l4-2.5z" />,
  ]),
  star: line(<path d="M12 2.5l2.9 6 6.6.9-4.8 4.6 1.2 6.5L12 17.4l-5.9 3.1 1.2-6.5-4.8-4.6 6.6-.9z" />),
  cross: line(<path d="M6 6l12 12M18 6L6 18" />),
  curvedArrow: line([<path key="a" d="M4 18c0-7 5-11 13-11" />, <path key="h" d="M14 3l4 4-4 4" />]),
  save: line([
    <path key="b" d="M5 3h11l5 5v11a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2z" />,
    <path key="s" d="M7 3v5h8V3M7 21v-7h10v7" />,
  ]),
  tick: line(<path d="M4 12.5l5 5L20 6.5" />),
  fileExplorer: line([
    <path key="f" d="M3 6a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v10a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z" />,
    <path key="l" d="M3 10h18" />,
  ]),
  play: line(<path d="M7 4.5v15l12-7.5z" />),
  info: line([<circle key="c" cx="12" cy="12" r="9.5" />, <path key="i" d="M12 11v6M12 7.5v.01" />]),
  lowResHeart: function LowResHeart(props: SVGProps<SVGSVGElement>) {
    return (
      <svg viewBox="0 0 16 16" shapeRendering="crispEdges" aria-hidden="true" {...props}>
        <path
          fill="currentColor"
          d="M3 2h3v1h1v1h2V3h1V2h3v1h1v1h1v4h-1v1h-1v1h-1v1h-1v1H9v1H7v-1H6v-1H5v-1H4V9H3V8H2V4h1z"
        />
        <path fill="#000000" d="M4 4h1v1H4zM5 3h1v1H5zM3 5h1v1H3z" />
      </svg>
    );
  },
  github: line(
    <path d="M9 19c-4.5 1.4-4.5-2.2-6.3-2.7M15 21.5v-3.6a3.1 3.1 0 0 0-.9-2.4c2.9-.3 6-1.4 6-6.5a5 5 0 0 0-1.4-3.5 4.7 4.7 0 0 0-.1-3.5s-1.1-.3-3.6 1.4a12.4 12.4 0 0 0-6.4 0C6.1 1.7 5 2 5 2a4.7 4.7 0 0 0-.1 3.5A5 5 0 0 0 3.5 9c0 5 3.1 6.2 6 6.5a3.1 3.1 0 0 0-.9 2.4v3.6" />,
  ),
  question: line([
    <circle key="c" cx="12" cy="12" r="9.5" />,
    <path key="q" d="M9.2 9a3 3 0 0 1 5.8 1c0 2-3 2.5-3 4.5M12 17.5v.01" />,
  ]),
  setting: line([
    <circle key="c" cx="12" cy="12" r="3" />,
    <path
      key="g"
      d="M19.4 15a1.7 1.7 0 0 0 .3 1.8l.1.1a2 2 0 1 1-2.8 2.8l-.1-.1a1.7 1.7 0 0 0-1.8-.3 1.7 1.7 0 0 0-1 1.5V21a2 2 0 1 1-4 0v-.1a1.7 1.7 0 0 0-1.1-1.5 1.7 1.7 0 0 0-1.8.3l-.1.1a2 2 0 1 1-2.8-2.8l.1-.1a1.7 1.7 0 0 0 .3-1.8 1.7 1.7 0 0 0-1.5-1H3a2 2 0 1 1 0-4h.1a1.7 1.7 0 0 0 1.5-1.1 1.7 1.7 0 0 0-.3-1.8l-.1-.1a2 2 0 1 1 2.8-2.8l.1.1a1.7 1.7 0 0 0 1.8.3H9a1.7 1.7 0 0 0 1-1.5V3a2 2 0 1 1 4 0v.1a1.7 1.7 0 0 0 1 1.5 1.7 1.7 0 0 0 1.8-.3l.1-.1a2 2 0 1 1 2.8 2.8l-.1.1a1.7 1.7 0 0 0-.3 1.8V9a1.7 1.7 0 0 0 1.5 1H21a2 2 0 1 1 0 4h-.1a1.7 1.7 0 0 0-1.5 1z"
    />,
  ]),
  trash: line([
    <path key="l" d="M3 6h18M8 6V4a2 2 0 0 1 2-2h4a2 2 0 0 1 2 2v2" />,
    <path key="b" d="M19 6l-1 14a2 2 0 0 1-2 2H8a2 2 0 0 1-2-2L5 6M10 11v6M14 11v6" />,
  ]),
  dragAndDrop: function DragAndDrop(props: SVGProps<SVGSVGElement>) {
    return (
      <svg viewBox="0 0 24 24" fill="none" aria-hidden="true" {...props}>
        <rect x="2" y="2" width="14" height="14" rx="2" stroke="currentColor" strokeWidth="2" strokeDasharray="3 3" />
        <path d="M11 10l10 4-4.5 1.5L15 20z" fill="currentColor" stroke="currentColor" strokeWidth="1.5" strokeLinejoin="round" />
        <path d="M15.2 15.2l1.3 1.3" stroke="#000000" strokeWidth="1" />
      </svg>
    );
  },
  warning: line([
    <path key="t" d="M10.3 3.9L1.8 18a2 2 0 0 0 1.7 3h17a2 2 0 0 0 1.7-3L13.7 3.9a2 2 0 0 0-3.4 0z" />,
    <path key="m" d="M12 9v4M12 17v.01" />,
  ]),
  error: line([<circle key="c" cx="12" cy="12" r="9.5" />, <path key="x" d="M15 9l-6 6M9 9l6 6" />]),
  redo: line([<path key="a" d="M21 7v6h-6" />, <path key="c" d="M3 17a9 9 0 0 1 15-6.7L21 13" />]),
  rotateLeft: line([<path key="a" d="M3 3v6h6" />, <path key="c" d="M3.5 13a9 9 0 1 0 2.1-7.4L3 9" />]),
  flipVertical: line([
    <path key="m" d="M3 12h18" strokeDasharray="2 2" />,
    <path key="t" d="M7 9l5-6 5 6z" />,
    <path key="b" d="M7 15l5 6 5-6z" />,
  ]),
  flipHorizontal: line([
    <path key="m" d="M12 3v18" strokeDasharray="2 2" />,
    <path key="l" d="M9 7L3 12l6 5z" />,
    <path key="r" d="M15 7l6 5-6 5z" />,
  ]),
  expand: line(<path d="M15 3h6v6M9 21H3v-6M21 3l-7 7M3 21l7-7" />),
  resetZoom: line([
    <circle key="c" cx="11" cy="11" r="7" />,
    <path key="h" d="M21 21l-4.3-4.3M8 11h6" />,
  ]),
} satisfies Record<string, Picture | ((props: SVGProps<SVGSVGElement>) => ReactElement)>;

export type IconName = keyof typeof iconRegistry;
