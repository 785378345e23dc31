// The choices of a question form and the answers they make (pure; `tavlo-ask-form` keeps the state).
import type { Question } from "../chat/items";

export interface AskState {
  // Chosen option labels by question id, in the order chosen.
  chosen: Record<string, string[]>;
  // Question ids whose custom-answer area is open.
  customOpen: string[];
  // Text of custom areas and of questions without options, by question id.
  text: Record<string, string>;
}

export const emptyAskState = (): AskState => ({ chosen: {}, customOpen: [], text: {} });

const hasOptions = (q: Question) => (q.options?.length ?? 0) > 0;

// A click on an option: a multiple-choice question toggles it, a single-choice one takes it
// alone and closes its custom area.
export function choose(state: AskState, q: Question, label: string): AskState {
  const cur = state.chosen[q.id] ?? [];
  if (q.multi_select) {
    const next = cur.includes(label) ? cur.filter((l) => l !== label) : [...cur, label];
    return { ...state, chosen: { ...state.chosen, [q.id]: next } };
  }
  return { ...state, chosen: { ...state.chosen, [q.id]: [label] }, customOpen: state.customOpen.filter((id) => id !== q.id) };
}

// Opening a single-choice question's custom area clears its choice.
export function toggleCustom(state: AskState, q: Question): AskState {
  if (state.customOpen.includes(q.id)) return { ...state, customOpen: state.customOpen.filter((id) => id !== q.id) };
  const chosen = q.multi_select ? state.chosen : { ...state.chosen, [q.id]: [] };
  return { ...state, chosen, customOpen: [...state.customOpen, q.id] };
}

// Every question has options and a choice, and no custom area is open.
export function readyToSubmit(questions: Question[], state: AskState): boolean {
  return state.customOpen.length === 0 && questions.every((q) => hasOptions(q) && (state.chosen[q.id]?.length ?? 0) > 0);
}

// Whether the form submits on choices alone (no submit button).
export function choicesOnly(questions: Question[], state: AskState): boolean {
  return state.customOpen.length === 0 && questions.every(hasOptions);
}

export function askAnswers(questions: Question[], state: AskState): Record<string, string | string[]> {
  const out: Record<string, string | string[]> = {};
  for (const q of questions) {
    const custom = state.customOpen.includes(q.id) ? (state.text[q.id] ?? "").trim() : "";
    const chosen = state.chosen[q.id] ?? [];
    if (!hasOptions(q)) out[q.id] = state.text[q.id] ?? "";
    else if (q.multi_select) out[q.id] = custom ? [...chosen, custom] : [...chosen];
    else out[q.id] = custom || chosen[0] || "";
  }
  return out;
}

// The decided form's line: answers joined by ";", lists by "、", "—" when empty.
export function answerLine(answers: Record<string, string | string[]> | undefined): string {
  const parts = Object.values(answers ?? {}).map((a) => (Array.isArray(a) ? a.join("、") : a));
  const line = parts.filter((p) => p !== "").join(";");
  return line || "—";
}
