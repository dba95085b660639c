import "./style.css";

import { createRoot, type Root } from "react-dom/client";
import { App } from "./App";
import { createBackend, type Backend } from "./bridge";
import { showFolderChooser } from "./controls/FolderChooser";
import { EXPIRED_ADDRESS, loopbackDoor, windowDoor } from "./doors";
import { errorText } from "./errors";

declare global {
  interface Window {
    __tarnwickBackend?: Backend;
  }
}

// Without the shell there is nothing to talk to; the page says so and shows nothing else.
function showOnly(text: string): void {
  const root = document.getElementById("root") ?? document.body;
  const p = document.createElement("p");
  p.className = "boot-message";
  p.textContent = text;
  root.replaceChildren(p);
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
  try {
    backend = createBackend(shell.door === "window" ? windowDoor() : loopbackDoor(expired, showFolderChooser));
  } catch (e) {
    showOnly(errorText(e));
    return;
  }
  if (shell.testHooks) window.__tarnwickBackend = backend;
  root = createRoot(document.getElementById("root")!);
  root.render(<App backend={backend} />);
}

boot();
