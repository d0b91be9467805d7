// What the hardware probe found (`hardware_info`): the processor, the memory and the display
// adapters. Asked once when the main window starts; the probe's answer does not change while the
// program runs. A failed ask leaves the facts unknown.

import { invoke } from '../bridge';
import type { ModelAdvice } from '../localai/localAi';
import { createStore } from './store';

export interface GpuFacts {
  name: string;
  vendor: string;
  kind: 'unified' | 'discrete' | 'integrated';
  memoryBytes: number | null;
  cores: number | null;
  usableForAi: boolean;
}

export interface HardwareFacts {
  os: string;
  arch: string;
  cpuName: string;
  logicalCores: number;
  physicalCores: number | null;
  memoryBytes: number;
  gpus: GpuFacts[];
  unifiedMemory: boolean;
  gpuMemoryLimitBytes: number | null;
  gpuLimitCustom: boolean;
  gpuNote: string | null;
}

// With the model advice (`ai_advice`) once a view asked for it, and that ask's state.
export interface HardwareState {
  hardware: HardwareFacts | null;
  advice: ModelAdvice | null;
  loading: boolean;
  error: string | null;
}

export const hardwareStore = createStore<HardwareState>({ hardware: null, advice: null, loading: false, error: null });

export function loadHardware(): Promise<void> {
  return invoke<HardwareFacts>('hardware_info').then(
    (hardware) => hardwareStore.set({ hardware }),
    () => {},
  );
}
