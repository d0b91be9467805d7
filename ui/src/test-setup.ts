// What jsdom lacks and the graph canvas needs: element size observation and CSS matrices.

class NoResizeObserver {
  observe() {}
  unobserve() {}
  disconnect() {}
}

const g = globalThis as Record<string, unknown>;
if (typeof g.ResizeObserver === 'undefined') g.ResizeObserver = NoResizeObserver;

class PlainDOMMatrix {
  a = 1;
  b = 0;
  c = 0;
  d = 1;
  e = 0;
  f = 0;
  m22 = 1;
  constructor(transform?: string) {
    const m = /scale\(([-\d.]+)\)/.exec(transform ?? '');
    if (m) {
      this.a = Number(m[1]);
      this.d = this.a;
      this.m22 = this.a;
    }
  }
}
if (typeof g.DOMMatrixReadOnly === 'undefined') g.DOMMatrixReadOnly = PlainDOMMatrix;
if (typeof g.DOMMatrix === 'undefined') g.DOMMatrix = PlainDOMMatrix;
