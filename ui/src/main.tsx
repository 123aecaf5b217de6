import "./styles/index.css";
import { RouterProvider } from "@tanstack/react-router";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { createAppRouter } from "./app/router";

const router = createAppRouter();

if (typeof window !== "undefined") {
  window.__appVersion = "1.0.0";
  window.__envMode = "production";
}

const host = document.getElementById("app");
// A page that is already on screen is left as it is.
if (host && host.innerHTML === "") {
  createRoot(host).render(
    <StrictMode>
      <RouterProvider router={router} />
    </StrictMode>,
  );
}
