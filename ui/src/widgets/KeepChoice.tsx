// "Newest" with the choice of 25, 50, 100 or 200, as the feed and approvals windows keep them.
import { keepChoices } from '../format';

export function KeepChoice({ label, value, onChange }: { label: string; value: number; onChange: (keep: number) => void }) {
  return (
    <label>
      Newest{' '}
      <select aria-label={label} value={value} onChange={(e) => onChange(Number(e.target.value))}>
        {keepChoices.map((k) => (
          <option key={k} value={k}>
            {k}
          </option>
        ))}
      </select>
    </label>
  );
}
