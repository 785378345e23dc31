// The chat core: page storage, the session index, the chat store per scope and the stream reducer.
export * from "./storage";
export * from "./ids";
export * from "./usage";
export * from "./session-index";
export * from "./host";
export * from "./items";
export * from "./reducer";
export * from "./store";
export * from "./turns";
export * from "./instructions";
export * from "./registry";
export * from "./scoped-element";
export { FRAME_GAP_MS, MAX_WAIT_MS } from "./typing-first";
