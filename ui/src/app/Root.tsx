import { HeroUIProvider } from "@heroui/react";
import { Outlet, useRouter } from "@tanstack/react-router";
import { AnimatePresence, motion } from "framer-motion";
import { useState } from "react";
import { Toaster } from "sonner";
import { SplashScreen, screenFadeSeconds } from "../components/SplashScreen";
import { useTheme } from "../stores/theme";

export const toastDurationMs = 2500;

function RootToaster() {
  const { theme } = useTheme();
  return (
    <Toaster
      // At the top, over the header's search field: at the bottom a toast covered the last
      // controls of a page (the compress button, the rows' actions) just when it reported on them.
      position="top-center"
      richColors
      theme={theme}
      duration={toastDurationMs}
      toastOptions={{
        style: {
          width: "fit-content",
          whiteSpace: "nowrap",
          left: 0,
          right: 0,
          marginLeft: "auto",
          marginRight: "auto",
          borderRadius: "3rem",
          padding: "0.5rem 1rem",
          justifyContent: "center",
        },
      }}
    />
  );
}

export function Root() {
  const [showSplash, setShowSplash] = useState(true);
  const router = useRouter();
  return (
    <>
      <AnimatePresence mode="wait">
        {showSplash ? (
          <SplashScreen key="splash" onComplete={() => setShowSplash(false)} />
        ) : (
          <motion.div key="app" className="h-full w-full" initial={{ opacity: 0 }}
            animate={{ opacity: 1, transition: { duration: screenFadeSeconds } }}
          >
            <HeroUIProvider
              id="main"
              className="h-full w-full"
              locale="en-US"
              reducedMotion="never"
              navigate={(to) => router.navigate({ to })}
            >
              <Outlet />
            </HeroUIProvider>
          </motion.div>
        )}
      </AnimatePresence>
      <RootToaster />
    </>
  );
}
