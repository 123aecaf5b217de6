import { AnimatePresence, motion } from "framer-motion";
import { useEffect, useState } from "react";
import { createPortal } from "react-dom";
import { toast } from "sonner";
import { Icon } from "../../components/ui/Icon";
import { listenEvent } from "../../lib/bridge";
import { createDropHandler } from "./logic";

type Unlisten = () => Promise<void>;

/** Listens for files dropped on the window while enabled and shows a full-window overlay during a
 * drag. */
export function VideoDropZone({ disable, onFile }: { disable: boolean; onFile: (path: string) => void }) {
  const [over, setOver] = useState(false);

  useEffect(() => {
    if (disable) return;
    let live = true;
    const unlistens: Unlisten[] = [];
    const handler = createDropHandler({
      onFile,
      onInvalid: () => toast.error("Invalid video file."),
      onHandled: () => toast.dismiss(),
    });
    const keep = (p: Promise<Unlisten>) =>
      p
        .then((unlisten) => {
          // A subscription that completes after this effect ended is removed at once.
          if (live) unlistens.push(unlisten);
          else void unlisten().catch(() => undefined);
        })
        .catch((error) => console.error("Could not listen for dropped files", error));
    keep(
      listenEvent("WindowDragDrop", (e) => {
        setOver(false);
        handler.drop(e.payload);
      }),
    );
    keep(listenEvent("WindowDragEnter", () => setOver(true)));
    keep(listenEvent("WindowDragLeave", () => setOver(false)));
    return () => {
      live = false;
      handler.dispose();
      setOver(false);
      for (const unlisten of unlistens.splice(0)) void unlisten().catch(() => undefined);
    };
  }, [disable, onFile]);

  const portal = typeof document !== "undefined" ? document.getElementById("portal") : null;
  const overlay = (
    <AnimatePresence>
      {over && (
        <motion.div
          key="drop-overlay"
          data-testid="drop-overlay"
          className="fixed inset-0 z-[1000] flex items-center justify-center bg-white/90 backdrop-blur-md dark:bg-slate-950/90"
          initial={{ opacity: 0, scale: 0.9 }}
          animate={{ opacity: 1, scale: 1, transition: { type: "spring", duration: 0.6 } }}
          exit={{ opacity: 0, scale: 0.9, transition: { duration: 0.2 } }}
        >
          <div className="flex flex-col items-center gap-4 rounded-3xl border-2 border-dashed border-primary px-16 py-12 text-center">
            <motion.div animate={{ scale: [1, 1.1, 1] }} transition={{ duration: 1.5, repeat: Infinity }}>
              <Icon name="dragAndDrop" size={56} className="text-primary" />
            </motion.div>
            <p className="text-2xl font-bold">Drop your video here</p>
            <p className="text-slate-500 dark:text-slate-400">Release to start compression</p>
          </div>
        </motion.div>
      )}
    </AnimatePresence>
  );
  return portal ? createPortal(overlay, portal) : overlay;
}
