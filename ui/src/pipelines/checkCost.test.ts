import { describe, expect, it } from 'vitest';
import type { PollCost } from '../model';
import { checkCostText } from './CheckCost';

const base: PollCost = { service: 'Gmail', unit: 'quota units', perCheck: 5, perItem: 0, item: '', perFile: false, freePerDay: 1_000_000_000, estimate: false, perMinute: false };

describe('check-cost note', () => {
  it('counts checks and requests a day and their share of the allowance', () => {
    const cases: [string, Partial<PollCost>, number, number, string][] = [
      ['every 15 minutes on a Google service', {}, 15, 1, 'About 96 checks a day, using 480 Gmail quota units: under 0.001% of Google’s free daily allowance. Checking more often starts things sooner and uses more; checking less often is cheaper but slower. Nothing is missed either way.'],
      // Half a minute counts as one.
      ['every half minute, per chosen file, an estimate', { service: 'Drive', unit: 'requests', perCheck: 1, perFile: true, freePerDay: 10_000, estimate: true }, 0.5, 3, 'About 1,440 checks a day, one check per chosen file, using roughly 4,320 Drive requests: 43.200% of Google’s free daily allowance (Google doesn’t list this call’s cost, so it’s an estimate). Checking more often starts things sooner and uses more; checking less often is cheaper but slower. Nothing is missed either way.'],
      ['another service, with items', { service: 'Todoist', unit: 'requests', perCheck: 1, perItem: 1, item: 'task', freePerDay: 1000 }, 60, 1, 'About 24 checks a day, using 24 Todoist requests (plus 1 per task): 2.400% of what Todoist allows a day. Checking more often starts things sooner and uses more; checking less often is cheaper but slower. Nothing is missed either way.'],
      ['Asana, a minute allowance', { service: 'Asana', unit: 'requests', perCheck: 1, perItem: 1, item: 'task', freePerDay: 150 * 1440, perMinute: true }, 1, 1, 'About 1,440 checks a day, one request each, plus one per task found. Asana allows 150 requests a minute per sign-in on free workspaces (1,500 on paid ones), with no daily cap, so this is 0.667% of that over a day. Checking more often starts things sooner; nothing is missed either way.'],
      ['Docker Hub', { service: 'Docker Hub', unit: 'requests', perCheck: 1, freePerDay: 100 * 1440, perMinute: true }, 10, 1, 'About 144 checks a day, one Docker Hub request each. Docker allows 100 reads a minute without an account, so this uses 0.100% of that over a day. These reads aren’t image pulls, so they don’t count against Docker’s pull limit. Checking more often starts things sooner; nothing is missed either way.'],
      ['a Google minute allowance', { service: 'Sheets', unit: 'reads', perCheck: 1, freePerDay: 60 * 1440, perMinute: true }, 5, 1, 'About 288 checks a day, one Sheets read each. Google allows 60 a minute per project with no daily cap, so this uses 0.333% of that over a day. Checking more often starts things sooner; nothing is missed either way.'],
    ];
    for (const [what, cost, minutes, files, text] of cases) expect(checkCostText({ ...base, ...cost }, minutes, files), what).toBe(text);
  });
});
