// `tavlo-task-card` and `tavlo-skill-card`: a `tavlo-task` or `tavlo-skill` block of an answer
// with its name, its text and a save button (or the saved state). Fire "save" {name, instructions}
// or {name, content}; the chat view saves.
import { LitElement, html, css } from "lit";
import { t } from "../i18n";
import { cardStyles } from "./card-styles";

interface BlockWords {
  title: string;
  icon: string;
  unnamed: string;
  savedNote: string;
  button: string;
  unsavedNote: string;
  field: "instructions" | "content";
}

abstract class BlockCard extends LitElement {
  static properties = {
    name: { type: String },
    saved: { type: Boolean },
    scope: { type: String },
  };

  static styles = [
    cardStyles,
    css`
      .card {
        border-color: var(--tavlo-accent);
        margin: 6px 0;
      }
      .head {
        display: flex;
        align-items: center;
        gap: 8px;
        font-weight: 600;
      }
      .icon {
        color: var(--tavlo-accent-text);
      }
      pre {
        max-height: 140px;
      }
      .foot {
        display: flex;
        align-items: center;
        gap: 10px;
        margin-top: 8px;
        font-size: var(--tavlo-font-size-xs);
        color: var(--tavlo-text-dim);
      }
      .ok {
        color: var(--tavlo-success);
        font-weight: 600;
      }
    `,
  ];

  name = "";
  saved = false;
  scope = "default";
  protected abstract words: BlockWords;
  protected abstract text(): string;

  private t(text: string): string {
    return t(this.scope || "default", text);
  }

  private save(): void {
    const detail = { name: this.name, [this.words.field]: this.text() };
    this.dispatchEvent(new CustomEvent("save", { detail, bubbles: true, composed: true }));
  }

  render() {
    const w = this.words;
    return html`<div class="card" title=${this.t(w.title)}>
      <div class="head"><span class="icon">${w.icon}</span><span class="name">${this.name || this.t(w.unnamed)}</span></div>
      <pre>${this.text()}</pre>
      <div class="foot">
        ${this.saved
          ? html`<span class="ok">${this.t("已保存")}</span><span>${this.t(w.savedNote)}</span>`
          : html`<button class="primary save" @click=${() => this.save()}>${this.t(w.button)}</button><span>${this.t(w.unsavedNote)}</span>`}
      </div>
    </div>`;
  }
}

export class TavloTaskCard extends BlockCard {
  static properties = { ...BlockCard.properties, instructions: { type: String } };
  instructions = "";
  protected words: BlockWords = {
    title: "自动化任务:保存后显示在聊天列右上角状态浮窗,点击即可执行",
    icon: "⚡",
    unnamed: "未命名任务",
    savedNote: "状态浮窗中点击即可执行",
    button: "保存为自动化任务",
    unsavedNote: "保存后可在状态浮窗一键执行",
    field: "instructions",
  };
  protected text(): string {
    return this.instructions;
  }
}

export class TavloSkillCard extends BlockCard {
  static properties = { ...BlockCard.properties, content: { type: String } };
  content = "";
  protected words: BlockWords = {
    title: "技能:保存到 ~/.vyx/skills,设置-技能区可查看,其他会话的 skill 工具可加载",
    icon: "✦",
    unnamed: "未命名技能",
    savedNote: "设置-技能区可查看与编辑",
    button: "保存为技能",
    unsavedNote: "保存后其他会话可通过 skill 工具复用",
    field: "content",
  };
  protected text(): string {
    return this.content;
  }
}

if (!customElements.get("tavlo-task-card")) customElements.define("tavlo-task-card", TavloTaskCard);
if (!customElements.get("tavlo-skill-card")) customElements.define("tavlo-skill-card", TavloSkillCard);
