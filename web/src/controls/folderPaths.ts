// The texts and paths of the page's own folder chooser, kept apart from its drawing so they can
// be checked without a browser.

/** "2 folders are not shown: their names are not valid text.", or null when none is left out. */
export function unreadableNote(count: number): string | null {
  if (count <= 0) return null;
  return count === 1
    ? "1 folder is not shown: its name is not valid text."
    : `${count} folders are not shown: their names are not valid text.`;
}

/** The full path of the subfolder `name` of `folder` ("/" joins without a second slash). */
export function childPath(folder: string, name: string): string {
  return folder.endsWith("/") ? folder + name : `${folder}/${name}`;
}
