// A rejection is shown as its text, unchanged: commands reject with one finished sentence.
export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return String(e);
}
