// What every pop-up menu of the window shares: kept whole inside the window, and worked with the
// keyboard (arrows, Home and End move between its items).

export const MENU_MARGIN = 8;

// The top-left corner for a menu of that size wanted at (x, y), moved so that it stays at least
// 8 px inside the window on every side (as far as it fits at all).
export function placeInside(
  x: number,
  y: number,
  size: { width: number; height: number },
  view: { width: number; height: number },
): { left: number; top: number } {
  const clamp = (at: number, extent: number, room: number) =>
    Math.max(MENU_MARGIN, Math.min(at, room - extent - MENU_MARGIN));
  return { left: clamp(x, size.width, view.width), top: clamp(y, size.height, view.height) };
}

const ITEMS = '[role="menuitem"], [role="menuitemcheckbox"], [role="menuitemradio"]';

// Moves the focus between the menu's items for the arrow keys, Home and End; whether it did.
export function menuKey(menu: HTMLElement, key: string): boolean {
  const items = [...menu.querySelectorAll<HTMLElement>(ITEMS)].filter((el) => !(el as HTMLButtonElement).disabled);
  if (items.length === 0) return false;
  const at = items.indexOf(document.activeElement as HTMLElement);
  let next: number;
  if (key === 'ArrowDown') next = at < 0 ? 0 : (at + 1) % items.length;
  else if (key === 'ArrowUp') next = at < 0 ? items.length - 1 : (at - 1 + items.length) % items.length;
  else if (key === 'Home') next = 0;
  else if (key === 'End') next = items.length - 1;
  else return false;
  items[next]?.focus();
  return true;
}

export function focusFirstItem(menu: HTMLElement): void {
  menu.querySelector<HTMLElement>(ITEMS)?.focus();
}
