import { act } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import { fallbackPath, Icon, iconPaths } from '../icons/Icon';
import { click, render, type Rendered } from '../test-support';
import { CostTag, PriceTable } from './Cost';
import { PaneResizeHandle } from './PaneResizeHandle';
import { clampPane, createPaneWidths, readPaneWidths } from './paneWidths';

let page: Rendered | null = null;
afterEach(() => {
  page?.unmount();
  page = null;
});

const cost = (price: string) => ({ prices: [['Per call', price]] as [string, string][], billedBy: 'Google', note: 'Free tier first.' });

describe('shared widgets', () => {
  it('has the 75 icons and draws a small circle for an unknown name', () => {
    expect(Object.keys(iconPaths)).toHaveLength(75);
    page = render(<Icon name="no-such-icon" size={20} />);
    const svg = page.container.querySelector('svg')!;
    expect(svg.getAttribute('width')).toBe('20');
    expect(svg.getAttribute('aria-hidden')).toBe('true');
    expect(svg.getAttribute('stroke-width')).toBe('1.8');
    expect(svg.querySelector('path')?.getAttribute('d')).toBe(fallbackPath);
  });

  it('wraps a price of 25 characters but not one of 24', () => {
    page = render(
      <>
        <PriceTable cost={cost('x'.repeat(24))} />
        <PriceTable cost={cost('x'.repeat(25))} />
      </>,
    );
    const rows = [...page.container.querySelectorAll('.price-row')];
    expect(rows.map((r) => r.classList.contains('long'))).toEqual([false, true]);
    expect(page.container.querySelector('.price-billed')?.textContent).toBe('Billed by Google. Talvick itself charges nothing for it.');
  });

  it('closes the cost box when the mouse leaves it', () => {
    page = render(<CostTag cost={cost('$1')} />);
    const button = page.container.querySelector('button')!;
    expect(button.getAttribute('title')).toBe('This step costs money: click to see the prices');
    click(button);
    expect(page.container.querySelector('.cost-box strong')?.textContent).toBe('This step costs money');
    expect(button.getAttribute('title')).toBeNull();
    act(() => {
      page!.container.querySelector('.cost-tag')!.dispatchEvent(new MouseEvent('mouseout', { bubbles: true, relatedTarget: document.body }));
    });
    expect(page.container.querySelector('.cost-box')).toBeNull();
  });

  it('makes a pane narrower when its left-edge handle is dragged right', () => {
    const store = createPaneWidths(null, () => 2000);
    page = render(<PaneResizeHandle pane="nodeSettings" edge="left" store={store} />);
    const h = page.container.querySelector('[role="separator"]')!;
    expect(h.getAttribute('aria-label')).toBe('Resize panel');
    act(() => {
      h.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true, clientX: 500 }));
      h.dispatchEvent(new PointerEvent('pointermove', { bubbles: true, clientX: 540 }));
      h.dispatchEvent(new PointerEvent('pointerup', { bubbles: true, clientX: 540 }));
    });
    expect(store.get().nodeSettings).toBe(280);
    act(() => {
      h.dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));
    });
    expect(store.get().nodeSettings).toBe(320);
  });

  it('clamps widths and reads stored ones defensively', () => {
    expect(clampPane('pipelinesList', 50, 1000)).toBe(180);
    expect(clampPane('pipelinesList', 900, 1000)).toBe(400);
    const storage = { getItem: () => JSON.stringify({ nodeSettings: 50, ask: 'wide' }) } as unknown as Storage;
    expect(readPaneWidths(storage)).toEqual({ pipelinesList: 240, ask: 400, nodeSettings: 260 });
  });
});
