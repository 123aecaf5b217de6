import type { ReactNode } from "react";
import { useTheme } from "../stores/theme";
import { Icon } from "./ui/Icon";
import { Button, Tooltip } from "./ui/kit-core";

type ThemeApi = ReturnType<typeof useTheme>;

export function ThemeSwitch({ children }: { children?: (api: ThemeApi) => ReactNode }) {
  const api = useTheme();
  if (children) return <>{children(api)}</>;
  return (
    <Tooltip content="Toggle theme" aria-label="Toggle theme" placement="right">
      <Button isIconOnly size="sm" onPress={api.toggleTheme} aria-label="Toggle theme" data-testid="theme-switch">
        <Icon name={api.theme === "light" ? "moon" : "sun"} />
      </Button>
    </Tooltip>
  );
}
