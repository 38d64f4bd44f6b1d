export { EngineProvider, useEngine } from "./EngineProvider";
export { statsFor } from "./engine";
export type { EngineState, EngineValue, LinkStats, LogKind, LogRow, QueueItem } from "./types";
