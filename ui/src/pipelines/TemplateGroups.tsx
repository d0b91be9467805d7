// The gallery's ready-made pipelines: grouped under their headings for the list's and the first
// page's "From a template" and the step picker's "Templates" folder, or the starters alone as the
// first page's buttons. The list is loaded when none is loaded yet.

import { useEffect, useState } from 'react';
import type { JsonObject } from '../model';
import type { PipelinesViewStore } from '../stores/pipelines';
import { useStore } from '../stores/store';

export interface GalleryTemplate {
  id: string;
  name: string;
  description: string;
  group: string;
  starter: boolean;
}

function asTemplate(t: JsonObject): GalleryTemplate | null {
  if (typeof t.id !== 'string' || typeof t.name !== 'string') return null;
  return {
    id: t.id,
    name: t.name,
    description: typeof t.description === 'string' ? t.description : '',
    group: typeof t.group === 'string' ? t.group : '',
    starter: t.starter === true,
  };
}

// The templates under their group headings, in order of each group's first appearance.
export function groupTemplates(list: GalleryTemplate[]): { group: string; templates: GalleryTemplate[] }[] {
  const groups: { group: string; templates: GalleryTemplate[] }[] = [];
  for (const t of list) {
    let g = groups.find((x) => x.group === t.group);
    if (!g) groups.push((g = { group: t.group, templates: [] }));
    g.templates.push(t);
  }
  return groups;
}

// The loaded gallery, asked for once per showing when the store holds none.
export function useTemplates(store: PipelinesViewStore): GalleryTemplate[] | null {
  const raw = useStore(store, (s) => s.templates);
  const [asked, setAsked] = useState<'no' | 'asking' | 'answered'>('no');
  useEffect(() => {
    if (raw.length > 0 || asked !== 'no') return;
    setAsked('asking');
    void store.loadTemplates().then(() => setAsked('answered'));
  }, [raw, asked, store]);
  const list = raw.map(asTemplate).filter((t): t is GalleryTemplate => t !== null);
  return list.length > 0 || asked === 'answered' ? list : null;
}

function TemplateButton({ t, onPick, className }: { t: GalleryTemplate; onPick: (id: string) => void; className: string }) {
  return (
    <button type="button" className={className} data-template={t.id} onClick={() => onPick(t.id)}>
      <span className="entry-name">{t.name}</span>
      {t.description && <span className="entry-about">{t.description}</span>}
    </button>
  );
}

export function TemplateGroups({ store, onPick }: { store: PipelinesViewStore; onPick: (id: string) => void }) {
  const list = useTemplates(store);
  if (list === null) return <p className="muted">Loading…</p>;
  if (list.length === 0) return <p className="muted">No templates to show.</p>;
  return (
    <div className="template-groups">
      {groupTemplates(list).map((g) => (
        <div key={g.group} className="picker-group" role="group" aria-label={g.group}>
          <h4>{g.group}</h4>
          {g.templates.map((t) => (
            <TemplateButton key={t.id} t={t} onPick={onPick} className="template-entry" />
          ))}
        </div>
      ))}
    </div>
  );
}

// The first page's starter buttons: templates marked `starter`.
export function StarterTemplates({ store, onPick }: { store: PipelinesViewStore; onPick: (id: string) => void }) {
  const list = useTemplates(store) ?? [];
  const starters = list.filter((t) => t.starter);
  if (starters.length === 0) return null;
  return (
    <div className="starters">
      {starters.map((t) => (
        <TemplateButton key={t.id} t={t} onPick={onPick} className="starter" />
      ))}
    </div>
  );
}
