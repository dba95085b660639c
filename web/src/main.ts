import "./style.css";

import { createBackend, type Backend } from "./bridge";
import { loopbackDoor, windowDoor } from "./doors";

declare global {
  interface Window {
    __tarnwickBackend?: Backend;
  }
}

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
  try {
    backend = createBackend(shell.door === "window" ? windowDoor() : loopbackDoor());
  } catch (e) {
    showOnly(e instanceof Error ? e.message : String(e));
    return;
  }
  if (shell.testHooks) window.__tarnwickBackend = backend;

  const root = document.getElementById("root")!;
  const title = document.createElement("h1");
  title.textContent = "Tarnwick";
  const about = document.createElement("p");
  about.className = "about";
  about.textContent = "Loading…";
  root.replaceChildren(title, about);
  backend.appInfo().then(
    (info) => (about.textContent = `Version ${info.version} · ${info.os}`),
    (error) => (about.textContent = String(error)),
  );
}

boot();
