// The page's registries: navigation entries, right-dock and bottom-dock panels and settings
// sections (definition lists), and the chat view's renderers and tool labels. The common library,
// the desktop entry and embedding hosts fill them; the shell renders from them. Page event loop.

export interface DefContext {
  scope: string;
  store?: unknown;
  sessionId?: string;
  desktop?: boolean;
  shell?: { leftOn: boolean; desktopLights: boolean; desktopWinControls: boolean; toggleLeft(): void };
}

export interface Definition {
  id: string;
  label?: string;
  icon?: string;
  order?: number;
  scopes?: string[];
  visible?: (ctx: DefContext) => boolean;
}

type Listener = () => void;

const DEFAULT_ORDER = 1000;

export class DefinitionList<D extends Definition> {
  defs: D[] = [];
  hidden = new Set<string>();
  private listeners = new Set<Listener>();
  private seq = 0;

  add(def: D): void {
    const d = def.order === undefined ? { ...def, order: DEFAULT_ORDER + this.seq++ } : def;
    const at = this.defs.findIndex((x) => x.id === d.id);
    if (at >= 0) {
      // Re-adding keeps the place the definition already has.
      this.defs[at] = d;
    } else {
      this.defs.push(d);
      // Array sort is stable: equal orders keep their arrival.
      this.defs.sort((a, b) => (a.order ?? DEFAULT_ORDER) - (b.order ?? DEFAULT_ORDER));
    }
    this.notify();
  }

  remove(id: string): void {
    this.defs = this.defs.filter((x) => x.id !== id);
    this.hidden.delete(id);
    this.notify();
  }

  hide(id: string): void {
    this.hidden.add(id);
    this.notify();
  }

  show(id: string): void {
    this.hidden.delete(id);
    this.notify();
  }

  get(id: string): D | undefined {
    return this.defs.find((x) => x.id === id);
  }

  items(): D[] {
    return [...this.defs];
  }

  visible(ctx: DefContext): D[] {
    return this.defs.filter(
      (d) => !this.hidden.has(d.id) && (!d.scopes || d.scopes.includes(ctx.scope)) && (d.visible ? d.visible(ctx) : true),
    );
  }

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private notify(): void {
    for (const l of [...this.listeners]) l();
  }
}

export interface NavDef extends Definition {
  view?: (ctx: DefContext, state: unknown) => unknown;
  center?: (ctx: DefContext, state: unknown) => unknown;
  exitTo?: string;
  fullView?: boolean;
}

export interface SideDef extends Definition {
  width?: number;
  multi?: boolean;
  passive?: boolean;
  shared?: boolean;
  render: (ctx: DefContext, key?: string) => unknown;
  titleFor?: (key: string) => string;
}

export interface BottomDef extends Definition {
  create: (ctx: DefContext) => unknown;
  titleFor?: (n: number) => string;
}

export interface SettingsDef extends Definition {
  group?: string;
  wide?: boolean;
  render: (ctx: DefContext) => unknown;
}

export interface RenderContext {
  scope: string;
  store: unknown;
  sessionId: string;
  items: unknown[];
  view: unknown;
}

export interface ItemRenderer {
  id: string;
  kind?: string;
  toolName?: string | RegExp;
  render: (item: unknown, ctx: RenderContext) => unknown;
}

export interface ToolMeta {
  name: string | RegExp;
  label: string;
  detail?: (args: unknown) => string;
  primary?: (args: unknown) => string;
}

// The chat view's renderers and tool labels: a new entry goes first, so a later one wins.
export class ChatRegistry {
  renderers: ItemRenderer[] = [];
  toolMeta: ToolMeta[] = [];
  private listeners = new Set<Listener>();

  addRenderer(r: ItemRenderer): void {
    const at = this.renderers.findIndex((x) => x.id === r.id);
    if (at >= 0) this.renderers[at] = r;
    else this.renderers.unshift(r);
    this.notify();
  }

  removeRenderer(id: string): void {
    this.renderers = this.renderers.filter((x) => x.id !== id);
    this.notify();
  }

  addToolMeta(m: ToolMeta): void {
    const at = this.toolMeta.findIndex((x) => String(x.name) === String(m.name));
    if (at >= 0) this.toolMeta[at] = m;
    else this.toolMeta.unshift(m);
    this.notify();
  }

  removeToolMeta(name: string | RegExp): void {
    this.toolMeta = this.toolMeta.filter((x) => String(x.name) !== String(name));
    this.notify();
  }

  toolMetaFor(toolName: string): ToolMeta | undefined {
    return this.toolMeta.find((m) => {
      if (typeof m.name === "string") return m.name === toolName;
      m.name.lastIndex = 0; // a global pattern keeps its position between tests
      return m.name.test(toolName);
    });
  }

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private notify(): void {
    for (const l of [...this.listeners]) l();
  }
}

export const registry = {
  nav: new DefinitionList<NavDef>(),
  side: new DefinitionList<SideDef>(),
  bottom: new DefinitionList<BottomDef>(),
  settings: new DefinitionList<SettingsDef>(),
  chat: new ChatRegistry(),
  // One subscription to all five.
  subscribe(listener: Listener): () => void {
    const offs = [this.nav, this.side, this.bottom, this.settings, this.chat].map((l) => l.subscribe(listener));
    return () => offs.forEach((off) => off());
  },
};
