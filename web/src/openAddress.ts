// Addresses the application asks the page to open (loopback door only: the window opens them with
// the desktop's opener). The browser showing the page is the person's own, so the address opens
// there, in a new tab that gets no handle on this page.

/** Web and e-mail addresses only, as the application's opener allows; anything else is dropped. */
export function openable(url: string): boolean {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return false;
  }
  if (parsed.protocol === "mailto:") return true;
  return (parsed.protocol === "http:" || parsed.protocol === "https:") && parsed.hostname !== "";
}

/**
 * Opens `url` in a new tab; false when the browser blocked it (an event is no click, so a popup
 * blocker may). The tab starts blank and is cut from this page before it goes anywhere: that is
 * what "noopener" does, but with "noopener" window.open answers null whether or not a tab opened,
 * and the page could never tell a blocked tab from an opened one.
 */
export function openInNewTab(url: string, open: typeof window.open = (...args) => window.open(...args)): boolean {
  const tab = open("about:blank", "_blank");
  if (!tab) return false;
  tab.opener = null;
  tab.location.replace(url);
  return true;
}
