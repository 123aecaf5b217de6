import {
  Modal as KitModal,
  ModalBody,
  ModalContent as KitModalContent,
  ModalFooter,
  ModalHeader,
  type ModalContentProps,
  type ModalProps as KitModalProps,
} from "@heroui/react";
import type { ReactNode } from "react";
import { classMerge } from "../../lib/class-merge";
import { glassClasses, usesGlass } from "../../lib/platform";
import { Icon } from "./Icon";
import { Divider } from "./kit";

export const modalMotionVariants = {
  zoomIn: {
    enter: { scale: 1, opacity: 1, transition: { type: "spring", bounce: 0.3, duration: 0.5 } },
    exit: { scale: 0.8, opacity: 0, transition: { type: "spring", bounce: 0.3, duration: 0.5 } },
  },
  bottomToTop: {
    enter: { y: 0, transition: { type: "spring", bounce: 0, duration: 0.4 } },
    exit: { y: "100vh", transition: { type: "spring", bounce: 0.2, duration: 0.5 } },
  },
} as const;

export type ModalMotionVariant = keyof typeof modalMotionVariants;

export interface ModalProps extends KitModalProps {
  motionVariant?: ModalMotionVariant;
}

export function Modal({ motionVariant = "zoomIn", ...props }: ModalProps) {
  return (
    <KitModal
      hideCloseButton
      motionProps={{ variants: modalMotionVariants[motionVariant] as never }}
      portalContainer={typeof document !== "undefined" ? (document.getElementById("portal") ?? undefined) : undefined}
      {...props}
    />
  );
}

export function GlassBackdrop({ className }: { className?: string }) {
  return <div aria-hidden="true" className={classMerge("absolute inset-0 -z-[1]", glassClasses, className)} />;
}

export function ModalContent({ className, children, ...props }: ModalContentProps) {
  if (!usesGlass) {
    return (
      <KitModalContent className={className} {...props}>
        {children}
      </KitModalContent>
    );
  }
  return (
    <KitModalContent className={classMerge("relative bg-transparent", className)} {...props}>
      {(onClose) => (
        <>
          {typeof children === "function" ? children(onClose) : children}
          <GlassBackdrop />
        </>
      )}
    </KitModalContent>
  );
}

export { ModalBody, ModalFooter, ModalHeader };

export interface Discloser {
  isOpen: boolean;
  onClose: () => void;
}

export interface AlertModalProps {
  alertType?: "warning" | "error";
  discloser: Discloser;
  title?: ReactNode;
  description?: ReactNode;
  renderFooter?: (helpers: { closeModal: () => void }) => ReactNode;
  renderIcon?: () => ReactNode;
}

export function AlertModal({ alertType = "warning", discloser, title, description, renderFooter, renderIcon }: AlertModalProps) {
  const icon = renderIcon ? (
    renderIcon()
  ) : alertType === "error" ? (
    <Icon name="error" size={70} className="text-red-500" />
  ) : (
    <Icon name="warning" size={70} className="text-yellow-500" />
  );
  return (
    <Modal isOpen={discloser.isOpen} onClose={discloser.onClose}>
      <ModalContent className="max-w-[20rem] overflow-hidden rounded-2xl">
        <ModalHeader className="flex flex-col items-center justify-center gap-2">
          {icon}
          {typeof title === "string" ? <p className="text-center text-xl">{title}</p> : title}
        </ModalHeader>
        <ModalBody>
          {typeof description === "string" ? (
            <p className="text-center text-sm text-zinc-600 dark:text-zinc-400">{description}</p>
          ) : (
            description
          )}
        </ModalBody>
        <Divider />
        <ModalFooter>{renderFooter?.({ closeModal: discloser.onClose })}</ModalFooter>
      </ModalContent>
    </Modal>
  );
}
