import "./style.css";

import { createRoot, type Root } from "react-dom/client";
import { App } from "./App";
import { createBackend, type Backend } from "./bridge";
import { showFolderChooser } from "./controls/FolderChooser";
import { APP_NOT_ANSWERING, APP_STOPPED, EXPIRED_ADDRESS, loopbackDoor, windowDoor, type Lost } from "./doors";
import { errorText } from "./errors";
import type { KeptTabs } from "./jobs";

declare global {
  interface Window {
    __tarnwickBackend?: Backend;
  }
}

// Without the shell, or without an application that answers, there is nothing to work with: the
// page says so, as a heading in the middle of the window, and shows nothing else.
function showOnly(text: string): void {
  const root = document.getElementById("root") ?? document.body;
  const box = document.createElement("div");
  box.className = "boot-message";
  const heading = document.createElement("h1");
  heading.className = "boot-message-text";
  heading.textContent = text;
  box.append(heading);
  root.replaceChildren(box);
}

function boot(): void {
  const shell = window.__TARNWICK_SHELL__;
  if (!shell) {
    showOnly("Tarnwick must run inside the desktop app.");
    return;
  }
  let backend: Backend;
  let root: Root | null = null;
  // A refused address leaves nothing on the page that could work: the whole page says so.
  const expired = () => {
    root?.unmount();
    root = null;
    showOnly(EXPIRED_ADDRESS);
  };
  // The job tabs open and the tab shown, as the page last had them: a page that comes back after
  // the application stopped answering opens them again, each job read anew.
  let tabs: KeptTabs | null = null;
  const keepTabs = (now: KeptTabs) => {
    tabs = now;
  };
  const render = () => {
    const element = document.getElementById("root")!;
    element.replaceChildren();
    root = createRoot(element);
    root.render(<App backend={backend} kept={tabs} onTabs={keepTabs} />);
  };
  // While the application does not answer, nothing the page shows is known to be true: the whole
  // page says so, and the screens come back, read anew, once it answers again.
  let stopped = false;
  const reach = {
    onLost: (why: Lost) => {
      stopped = true;
      root?.unmount();
      root = null;
      showOnly(why === "silent" ? APP_NOT_ANSWERING : APP_STOPPED);
    },
    onBack: () => {
      if (!stopped) return;
      stopped = false;
      render();
    },
  };
  try {
    backend = createBackend(shell.door === "window" ? windowDoor() : loopbackDoor(expired, showFolderChooser, reach));
  } catch (e) {
    showOnly(errorText(e));
    return;
  }
  if (shell.testHooks) window.__tarnwickBackend = backend;
  render();
}

// The new address typed or pasted into this tab differs from the old one only in its fragment,
// which the browser does not load a page for: the page starts again with the new token.
window.addEventListener("hashchange", () => {
  if (/(?:^#|&)token=[0-9a-f]+/.test(window.location.hash)) window.location.reload();
});

boot();
