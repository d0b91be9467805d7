// The pipelines views' pure functions over the catalog, accounts, wiring, settings and runs, and
// the record types they read. Nothing here calls the back end or touches the page.

export type * from './types';
export * from './graph';
export * from './catalog';
export * from './accounts';
export * from './wiring';
export * from './settings';
export * from './summaries';
export * from './runs';
