import { heroui } from "@heroui/react";
import type { Config } from "tailwindcss";

const primary = { DEFAULT: "#2563EB", foreground: "#FFFFFF" };

export default {
  content: [
    "./index.html",
    "./src/**/*.{ts,tsx}",
    "./node_modules/@heroui/theme/dist/**/*.{js,ts,jsx,tsx}",
  ],
  darkMode: "class",
  theme: { extend: {} },
  plugins: [
    heroui({
      themes: {
        light: { colors: { primary } },
        dark: { colors: { primary } },
      },
    }),
  ],
} satisfies Config;
