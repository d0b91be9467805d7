// What a paid step costs: a "$" tag on the step's box and a note in its settings, both with the
// price table of the service that bills it.

import { useState } from 'react';
import type { Cost } from '../model';

// A price this long wraps under its label.
const LONG_PRICE = 24;

export function PriceTable({ cost }: { cost: Cost }) {
  return (
    <>
      <table className="price-table">
        <tbody>
          {cost.prices.map(([label, price], i) => (
            <tr key={i} className={price.length > LONG_PRICE ? 'price-row long' : 'price-row'}>
              <td className="price-label">{label}</td>
              <td className="price-value">{price}</td>
            </tr>
          ))}
        </tbody>
      </table>
      <p className="price-billed">
        {'Billed by '}
        {cost.billedBy}
        {'. Talvick itself charges nothing for it.'}
      </p>
      {cost.note !== '' && <p className="price-note">{cost.note}</p>}
    </>
  );
}

const stop = (e: { stopPropagation(): void }) => e.stopPropagation();

export function CostTag({ cost, beside = false }: { cost: Cost; beside?: boolean }) {
  const [open, setOpen] = useState(false);
  const tip = 'This step costs money: click to see the prices';
  return (
    <span
      className={beside ? 'cost-tag beside nodrag' : 'cost-tag nodrag'}
      onMouseLeave={() => setOpen(false)}
      onClick={stop}
      onPointerDown={stop}
      onMouseDown={stop}
    >
      <button
        type="button"
        className="cost-tag-button"
        aria-label={tip}
        title={open ? undefined : tip}
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
      >
        $
      </button>
      {open && (
        <div className="cost-box" role="dialog" aria-label="This step costs money">
          <strong>This step costs money</strong>
          <PriceTable cost={cost} />
        </div>
      )}
    </span>
  );
}

export function CostNote({ cost }: { cost: Cost }) {
  return (
    <div className="cost-note">
      <strong>
        <span className="cost-sign">$</span> This step costs money
      </strong>
      <PriceTable cost={cost} />
    </div>
  );
}
