// The `layout` attribute of the app shell: which parts start shown, and the session column width.
export interface Layout {
  sidebar?: boolean;
  bottom?: boolean;
  sessions?: boolean;
  leftWidth?: number;
}

// "sidebar=true,console=1,sessions=false,leftWidth=300": a flag is on unless its value is "false".
export function parseLayout(text: string): Layout {
  const out: Layout = {};
  for (const part of (text || "").split(",")) {
    const eq = part.indexOf("=");
    if (eq < 0) continue;
    const key = part.slice(0, eq).trim();
    const value = part.slice(eq + 1).trim();
    const on = value !== "false";
    if (key === "sidebar") out.sidebar = on;
    else if (key === "console" || key === "bottom") out.bottom = on;
    else if (key === "sessions") out.sessions = on;
    else if (key === "leftWidth") {
      const n = Number(value);
      if (Number.isFinite(n) && n !== 0) out.leftWidth = n;
    }
  }
  return out;
}
