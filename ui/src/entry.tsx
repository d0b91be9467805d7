// Start-up of the page, shared by every window: storage keys, the right-click rule, then the one
// view this window shows, mounted once. Nothing re-routes later.

import { StrictMode, type ComponentType } from 'react';
import { createRoot } from 'react-dom/client';
import { viewKind, type ViewKind } from './routing';
import { installContextMenuRule, migrateStorageKeys, pageStorage } from './startup';
import { loadView } from './views';

export interface BootOptions {
  load?: (kind: ViewKind) => Promise<ComponentType>;
}

// Resolves with the view kind once it is mounted; a view that cannot be loaded leaves the root
// empty (nothing retries) and resolves with null.
export async function boot(doc: Document, options: BootOptions = {}): Promise<ViewKind | null> {
  migrateStorageKeys(pageStorage());
  installContextMenuRule(doc);
  const kind = viewKind(doc.location?.search ?? '');
  const root = doc.getElementById('root');
  if (!root) return null;
  let View: ComponentType;
  try {
    View = await (options.load ?? loadView)(kind);
  } catch (err) {
    console.error(`ui: couldn't load the ${kind} view: ${err instanceof Error ? err.message : String(err)}`);
    return null;
  }
  createRoot(root).render(
    <StrictMode>
      <View />
    </StrictMode>,
  );
  return kind;
}
