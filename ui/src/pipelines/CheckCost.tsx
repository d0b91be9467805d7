// How many requests a polling trigger's schedule makes a day, against what its service allows.

import { pollCost } from '../model';
import type { PollCost } from '../model';

const GOOGLE = new Set(['Drive', 'Gmail', 'Sheets', 'Calendar', 'Docs']);
const EITHER_WAY = 'Checking more often starts things sooner; nothing is missed either way.';

function grouped(n: number): string {
  return n.toLocaleString('en-US', { maximumFractionDigits: 3 });
}

function shareText(percent: number): string {
  return percent < 0.001 ? 'under 0.001%' : `${percent.toFixed(3)}%`;
}

export function checkCostText(cost: PollCost, minutes: number, files: number): string | null {
  const estimate = pollCost(cost, minutes, files);
  if (estimate.percentOfFree === null) return null;
  const checks = grouped(estimate.checksPerDay);
  const share = shareText(estimate.percentOfFree);
  const google = GOOGLE.has(cost.service);
  const perMinute = grouped(cost.freePerDay / 1440);
  if (cost.perMinute) {
    switch (cost.service) {
      case 'Asana': {
        const extra = cost.perItem > 0 ? `, plus one per ${cost.item} found` : '';
        return `About ${checks} checks a day, one request each${extra}. Asana allows 150 requests a minute per sign-in on free workspaces (1,500 on paid ones), with no daily cap, so this is ${share} of that over a day. ${EITHER_WAY}`;
      }
      case 'Log Analytics':
        return `About ${checks} checks a day, one Log Analytics query each. Azure allows 200 queries per 30 seconds per user with no daily cap, so this uses ${share} of that over a day. Queries on Analytics tables are included in Azure’s price. ${EITHER_WAY}`;
      case 'CloudWatch Logs':
        return `About ${checks} checks a day, usually one CloudWatch Logs request each (more when many lines arrive). AWS allows at least 5 a second per account and region, so this uses ${share} of that over a day. See the $ tag for what AWS may bill. ${EITHER_WAY}`;
      case 'Docker Hub':
        return `About ${checks} checks a day, one Docker Hub request each. Docker allows ${perMinute} reads a minute without an account, so this uses ${share} of that over a day. These reads aren’t image pulls, so they don’t count against Docker’s pull limit. ${EITHER_WAY}`;
      default: {
        const unit = cost.unit.replace(/s$/, '');
        const allows = google ? `Google allows ${perMinute} a minute per project` : `${cost.service} allows ${perMinute} a minute`;
        return `About ${checks} checks a day, one ${cost.service} ${unit} each. ${allows} with no daily cap, so this uses ${share} of that over a day. ${EITHER_WAY}`;
      }
    }
  }
  const perFile = cost.perFile ? ', one check per chosen file' : '';
  const roughly = cost.estimate ? 'roughly ' : '';
  const plus = cost.perItem > 0 ? ` (plus ${grouped(cost.perItem)} per ${cost.item})` : '';
  const of = google ? 'Google’s free daily allowance' : `what ${cost.service} allows a day`;
  const guess = cost.estimate ? ' (Google doesn’t list this call’s cost, so it’s an estimate)' : '';
  return `About ${checks} checks a day${perFile}, using ${roughly}${grouped(estimate.perDay)} ${cost.service} ${cost.unit}${plus}: ${share} of ${of}${guess}. Checking more often starts things sooner and uses more; checking less often is cheaper but slower. Nothing is missed either way.`;
}

// Shown while the step's schedule is a positive number of minutes.
export function CheckCostNote({ cost, every, files }: { cost: PollCost; every: unknown; files: number }) {
  if (typeof every !== 'number' || !Number.isFinite(every) || every <= 0) return null;
  const text = checkCostText(cost, every, files);
  return text === null ? null : <p className="muted check-cost">{text}</p>;
}
