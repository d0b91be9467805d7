// The page side of the window shell's bridge, installed by the shell before any page script runs.
// Only src/bridge.ts reads it; views go through that module.

export interface RawTalvickEvent {
  event: string;
  id: number;
  payload: unknown;
}

export interface RawListenOptions {
  // Only events sent by the window with this label; every sender when absent.
  target?: string;
}

export interface RawTalvickBridge {
  // Resolves with the command's JSON answer; rejects with the back end's failure sentence.
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  listen(
    event: string,
    handler: (event: RawTalvickEvent) => void,
    options?: RawListenOptions,
  ): Promise<() => void>;
  once(
    event: string,
    handler: (event: RawTalvickEvent) => void,
    options?: RawListenOptions,
  ): Promise<() => void>;
  emit(event: string, payload?: unknown): Promise<void> | void;
  emitTo(label: string, event: string, payload?: unknown): Promise<void> | void;
}

declare global {
  interface Window {
    __TALVICK__?: RawTalvickBridge;
  }
}
