// Which view a window shows, read from its page address's query. Every window loads the same page;
// the back end opens the extra windows with a query key that names their view.

export type ViewKind = 'ghost' | 'feed' | 'approvals' | 'pipeline' | 'main';

function params(search: string | URLSearchParams): URLSearchParams {
  return typeof search === 'string' ? new URLSearchParams(search) : search;
}

// Tested in a fixed order and the first match wins, so a query with both `ghost` and `pipeline`
// shows the ghost. Only `pipeline` needs a value: without an id there is no pipeline to show.
export function viewKind(search: string | URLSearchParams): ViewKind {
  const q = params(search);
  if (q.has('ghost')) return 'ghost';
  if (q.has('feed')) return 'feed';
  if (q.has('approvals')) return 'approvals';
  if ((q.get('pipeline') ?? '') !== '') return 'pipeline';
  return 'main';
}

// The label the back end gives the window it opened on this query. The shell keeps the real label
// (and checks every call against it); the page needs its own only to recognise its own events.
// The back end names it in the key `window` (pipeline windows are numbered, "pipeline-1", so their
// label can't be read off the pipeline id); without that key it follows from the view.
export function labelForQuery(search: string | URLSearchParams): string {
  const q = params(search);
  const named = q.get('window') ?? '';
  if (named !== '') return named;
  switch (viewKind(q)) {
    case 'ghost':
      return 'drag-ghost';
    case 'feed':
      return `feed-${q.get('feed') ?? ''}`;
    case 'approvals':
      return 'approvals';
    case 'pipeline':
      return `pipeline-${q.get('pipeline') ?? ''}`;
    case 'main':
      return 'main';
  }
}
