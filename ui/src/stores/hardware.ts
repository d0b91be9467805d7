// What the hardware probe found (`hardware_info`): the processor, the memory and the display
// adapters. Asked once when the main window starts; the probe's answer does not change while the
// program runs. A failed ask leaves the facts unknown. The model advice built on them is kept
// beside them once a view asks for it.

import { invoke } from '../bridge';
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

// The model advice (`ai_advice`): how well each model of the catalog and each installed one would
// run here.
export interface FitEstimate {
  fit: 'good' | 'tight' | 'slow' | 'tooBig';
  needBytes: number;
  reason: string;
  runsOn?: string;
}

export interface CatalogEntry {
  tag: string;
  label?: string;
  paramsB: number;
  activeParamsB: number | null;
  downloadBytes: number;
  license?: string;
  installed: boolean;
  estimate: FitEstimate;
}

export interface InstalledAdvice {
  name: string;
  parameterSize: string | null;
  quantization: string | null;
  size: number | null;
  license: string | null;
  permissive: boolean;
  estimate: FitEstimate;
}

export interface ModelAdvice {
  hardware: HardwareFacts;
  recommended: string;
  recommendedReason: string;
  ollamaReachable: boolean;
  contextTokens: number;
  catalog: CatalogEntry[];
  installed: InstalledAdvice[];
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
