// The cloud AI box of the computer graph: what this session sent to cloud models, by provider,
// drawn beside the program's own app box and linked to it.

import type { AppNode } from './appNode';
import type { CloudUsage } from './types';

export const CLOUD_BOX_ID = 'ai:cloud';
export const CLOUD_W = 240;

export interface CloudBox {
  id: typeof CLOUD_BOX_ID;
  // The node of the program's own app, where the cloud link starts.
  sourceId: string;
  title: string;
  rows: { label: string; detail: string }[];
  linkLabel: string;
}

// Token counts: plain below 1000, then one decimal with "k" or "M".
export function tokenText(n: number): string {
  if (n >= 1_000_000) return `${(n / 1_000_000).toFixed(1)}M`;
  if (n >= 1000) return `${(n / 1000).toFixed(1)}k`;
  return String(Math.round(n));
}

export function cloudCostText(usd: number): string {
  if (usd < 0.001) return '<$0.001';
  return `~$${usd.toFixed(usd < 1 ? 3 : 2)}`;
}

const callsText = (n: number) => `${n} ${n === 1 ? 'call' : 'calls'}`;

// Built only when the snapshot lists cloud use and the program's own app has a live node.
export function cloudBox(cloud: CloudUsage | undefined, appNodes: readonly AppNode[]): CloudBox | null {
  const providers = cloud?.providers ?? [];
  if (providers.length === 0) return null;
  const self = appNodes.find((a) => a.kind === 'app' && a.isSelf && !a.killed);
  if (!self) return null;
  const sum = (f: (p: (typeof providers)[number]) => number) => providers.reduce((t, p) => t + (f(p) || 0), 0);
  return {
    id: CLOUD_BOX_ID,
    sourceId: self.id,
    title: providers.map((p) => p.label).join(' · '),
    rows: providers.map((p) => ({
      label: p.label,
      detail: [callsText(p.calls), `${tokenText(p.inputTokens ?? 0)} in`, `${tokenText(p.outputTokens ?? 0)} out`, cloudCostText(p.costUsd)].join(' · '),
    })),
    linkLabel: [
      callsText(sum((p) => p.calls)),
      `${tokenText(sum((p) => (p.inputTokens ?? 0) + (p.outputTokens ?? 0)))} tokens`,
      cloudCostText(sum((p) => p.costUsd)),
    ].join(' · '),
  };
}

// Where the cloud box sits by default: 360 right of and 140 above its source box.
export function cloudBoxDefault(source: { x: number; y: number } | undefined): { x: number; y: number } {
  return source ? { x: source.x + 360, y: source.y - 140 } : { x: 920, y: -140 };
}
