// The one process-wide request function through which every API client of the web interface
// reaches the network. By default the platform's fetch; an embedding host may install its own
// (the demonstration page installs a scripted fake backend this way).

export type RequestFn = (input: string, init?: RequestInit) => Promise<Response>;

let current: RequestFn | null = null;

export function setRequestFn(fn: RequestFn | null): void {
  current = fn;
}

export function request(input: string, init?: RequestInit): Promise<Response> {
  return current ? current(input, init) : globalThis.fetch(input, init);
}
