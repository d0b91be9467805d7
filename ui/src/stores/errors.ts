// A failure as the views show it. The bridge turns the back end's sentence into an Error whose
// message is that sentence; a bare text is shown as it is.
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return String(e);
}
