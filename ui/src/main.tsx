import "@fontsource-variable/inter";
import "./index.css";
import { createRoot } from "react-dom/client";
import { BrowserRouter } from "react-router";
import { AppShell } from "./shell/AppShell";
import { AppStoreProvider } from "./store/AppStore";

createRoot(document.getElementById("root")!).render(
  <BrowserRouter>
    <AppStoreProvider>
      <AppShell />
    </AppStoreProvider>
  </BrowserRouter>,
);
