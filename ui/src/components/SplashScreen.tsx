import { motion } from "framer-motion";
import { useEffect, useRef, useState } from "react";

export const splashTickMs = 20;
export const splashStepPercent = 2;
export const splashExitDelayMs = 300;
// The splash's fade-out and the first page's fade-in run one after the other: kept short, so the
// page is there soon after the counter's end.
export const screenFadeSeconds = 0.15;

declare global {
  interface Window {
    __appVersion?: string;
    __envMode?: string;
  }
}

export function SplashScreen({ onComplete }: { onComplete: () => void }) {
  const [progress, setProgress] = useState(0);
  const progressRef = useRef(0);
  const done = useRef(onComplete);
  done.current = onComplete;

  useEffect(() => {
    let exitTimer: ReturnType<typeof setTimeout> | undefined;
    const ticker = setInterval(() => {
      if (progressRef.current >= 100) {
        clearInterval(ticker);
        progressRef.current = 100;
        setProgress(100);
        exitTimer = setTimeout(() => done.current(), splashExitDelayMs);
        return;
      }
      progressRef.current += splashStepPercent;
      setProgress(progressRef.current);
    }, splashTickMs);
    return () => {
      clearInterval(ticker);
      if (exitTimer) clearTimeout(exitTimer);
    };
  }, []);

  const version = (typeof window !== "undefined" && window.__appVersion) || "1.0.0";

  return (
    <motion.div
      data-testid="splash"
      className="fixed inset-0 z-[9999] flex flex-col items-center justify-center bg-gradient-to-br from-slate-900 via-slate-800 to-slate-900"
      initial={{ opacity: 0 }}
      animate={{ opacity: 1 }}
      exit={{ opacity: 0, transition: { duration: screenFadeSeconds } }}
    >
      <motion.div
        className="flex flex-col items-center"
        initial={{ scale: 0.8, opacity: 0 }}
        animate={{ scale: 1, opacity: 1 }}
        transition={{ duration: 0.5 }}
      >
        <div className="relative mb-8">
          {/* The glow is painted once, already soft, and then only turned: a transform the
              compositor runs on its own, so the counter's ticks keep time even where the window
              is drawn without a GPU. */}
          <div data-testid="splash-glow" className="splash-glow pointer-events-none absolute -inset-8 opacity-70" />
          <div className="relative rounded-3xl bg-slate-900 p-4">
            <img src="/logo.png" alt="Kestrelshrink Logo" width={96} height={96} className="h-24 w-24" />
          </div>
        </div>
        <motion.h1
          className="bg-gradient-to-r from-blue-400 via-purple-400 to-pink-400 bg-clip-text text-5xl font-bold text-transparent"
          initial={{ y: 20, opacity: 0 }}
          animate={{ y: 0, opacity: 1 }}
          transition={{ delay: 0.2 }}
        >
          Kestrelshrink
        </motion.h1>
        <motion.p
          className="mt-2 text-lg text-slate-400"
          initial={{ opacity: 0 }}
          animate={{ opacity: 1 }}
          transition={{ delay: 0.3 }}
        >
          Video Compression
        </motion.p>
        <div className="mt-8 h-1 w-64 overflow-hidden rounded-full bg-slate-700">
          <div
            data-testid="splash-bar"
            className="h-full w-full origin-left rounded-full bg-gradient-to-r from-blue-500 via-purple-500 to-pink-500 transition-transform duration-300"
            style={{ transform: `scaleX(${progress / 100})` }}
          />
        </div>
        <motion.p
          data-testid="splash-progress"
          className="mt-3 text-sm text-slate-400"
          initial={{ opacity: 0 }}
          animate={{ opacity: 1 }}
          transition={{ delay: 0.4 }}
        >
          {"Loading... " + progress + "%"}
        </motion.p>
      </motion.div>
      <motion.p
        className="absolute bottom-6 text-xs text-slate-500"
        initial={{ opacity: 0 }}
        animate={{ opacity: 1 }}
        transition={{ delay: 0.6 }}
      >
        {"v" + version}
      </motion.p>
    </motion.div>
  );
}
