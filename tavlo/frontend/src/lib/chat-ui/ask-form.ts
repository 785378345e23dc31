// `tavlo-ask-form`: the model's questions with their options, custom answers and free text; it
// submits by itself once every question with options has a choice (and no custom area is open),
// else through "提交回答" or Cmd/Ctrl+Enter. Fires "answer" {callId, answers} and, with
// `showDismiss`, "dismiss" {callId}. Answered or dismissed items show one foldable line. A flat
// form sits under the composer's own heading, so it draws no banner of its own.
import { LitElement, html, css, nothing } from "lit";
import { t } from "../i18n";
import type { AskItem, Question } from "../chat/items";
import { cardStyles } from "./card-styles";
import { answerLine, askAnswers, choicesOnly, choose, emptyAskState, readyToSubmit, toggleCustom, type AskState } from "./ask-logic";

export class TavloAskForm extends LitElement {
  static properties = {
    item: { attribute: false },
    scope: { type: String },
    showDismiss: { type: Boolean, attribute: "show-dismiss" },
    flat: { type: Boolean },
    state: { state: true },
    open: { state: true },
  };

  static styles = [
    cardStyles,
    css`
      :host([flat]) .card {
        border: none;
        background: none;
        padding: 0;
      }
      .card {
        border-color: var(--tavlo-accent);
      }
      .banner {
        color: var(--tavlo-accent-text);
      }
      .q {
        margin: 8px 0 10px;
      }
      .qtext {
        font-weight: 600;
        margin-bottom: 6px;
      }
      .tag {
        display: inline-block;
        margin-left: 6px;
        padding: 0 6px;
        border-radius: 9px;
        font-size: var(--tavlo-font-size-xs);
        font-weight: 400;
        color: var(--tavlo-text-dim);
        background: var(--tavlo-bg-hover);
      }
      .opt {
        display: flex;
        align-items: baseline;
        gap: 8px;
        width: 100%;
        text-align: left;
        margin: 3px 0;
        padding: 6px 10px;
        background: var(--tavlo-bg-raise);
      }
      .opt.on {
        border-color: var(--tavlo-accent);
        background: var(--tavlo-accent-soft);
      }
      .opt .desc {
        color: var(--tavlo-text-dim);
        font-size: var(--tavlo-font-size-xs);
      }
      .custom {
        margin-top: 4px;
      }
      .actions {
        display: flex;
        align-items: center;
        gap: 8px;
        margin-top: 6px;
        font-size: var(--tavlo-font-size-xs);
      }
      .grow {
        flex: 1;
      }
      .done {
        font-size: var(--tavlo-font-size-sm);
        color: var(--tavlo-text-dim);
        padding: 2px 8px;
        cursor: pointer;
      }
      .done b {
        color: var(--tavlo-text);
        font-weight: 600;
      }
      .done .rows {
        margin-top: 4px;
        white-space: pre-wrap;
      }
    `,
  ];

  item?: AskItem;
  scope = "default";
  showDismiss = false;
  flat = false;
  state: AskState = emptyAskState();
  open = false;
  private callId = "";

  private t(text: string): string {
    return t(this.scope || "default", text);
  }

  protected willUpdate(): void {
    // A new question resets the choices.
    if (this.item && this.item.callId !== this.callId) {
      this.callId = this.item.callId;
      this.state = emptyAskState();
    }
  }

  private submit(): void {
    const it = this.item;
    if (!it) return;
    const answers = askAnswers(it.questions, this.state);
    this.dispatchEvent(new CustomEvent("answer", { detail: { callId: it.callId, answers }, bubbles: true, composed: true }));
  }

  private pick(q: Question, label: string): void {
    this.state = choose(this.state, q, label);
    if (readyToSubmit(this.item!.questions, this.state)) this.submit();
  }

  private typed(q: Question, e: Event): void {
    this.state = { ...this.state, text: { ...this.state.text, [q.id]: (e.target as HTMLTextAreaElement).value } };
  }

  private key(e: KeyboardEvent): void {
    if (e.key === "Enter" && (e.metaKey || e.ctrlKey) && !e.isComposing) {
      e.preventDefault();
      this.submit();
    }
  }

  private area(q: Question, placeholder: string) {
    return html`<textarea
      class="custom"
      placeholder=${this.t(placeholder)}
      .value=${this.state.text[q.id] ?? ""}
      @input=${(e: Event) => this.typed(q, e)}
      @keydown=${(e: KeyboardEvent) => this.key(e)}
    ></textarea>`;
  }

  private question(q: Question, single: boolean) {
    const opts = q.options ?? [];
    const chosen = this.state.chosen[q.id] ?? [];
    const customOpen = this.state.customOpen.includes(q.id);
    let body;
    if (opts.length === 0) body = this.area(q, "输入回答…(Enter 换行)");
    else
      body = html`${opts.map((o) =>
          q.multi_select
            ? html`<label class="opt ${chosen.includes(o.label) ? "on" : ""}">
                <input type="checkbox" .checked=${chosen.includes(o.label)} @change=${() => this.pick(q, o.label)} />
                <span>${o.label}</span>${o.description ? html`<span class="desc">${o.description}</span>` : nothing}
              </label>`
            : html`<button class="opt ${chosen.includes(o.label) ? "on" : ""}" title=${this.t(single ? "点击即提交" : "点击选中")} @click=${() => this.pick(q, o.label)}>
                <span>${o.label}</span>${o.description ? html`<span class="desc">${o.description}</span>` : nothing}
              </button>`,
        )}
        <button class="link more" title=${this.t("选项中没有想要的答案?点击输入自定义答案")} @click=${() => (this.state = toggleCustom(this.state, q))}>
          ${customOpen ? this.t("收起自定义答案") : this.t("没有想要的答案?输入自定义答案")}
        </button>
        ${customOpen ? this.area(q, "输入自定义回答…(Enter 换行)") : nothing}`;
    return html`<div class="q">
      <div class="qtext">${q.question}${q.header ? html`<span class="tag">${q.header}</span>` : nothing}</div>
      ${body}
    </div>`;
  }

  render() {
    const it = this.item;
    if (!it) return nothing;
    if (it.state !== "pending") return this.decided(it);
    const auto = choicesOnly(it.questions, this.state);
    const single = it.questions.length === 1;
    return html`<div class="card">
      ${this.flat ? nothing : html`<div class="banner">${this.t("模型需要你的回答")}</div>`}
      ${it.questions.map((q) => this.question(q, single))}
      <div class="actions dim">
        ${auto ? html`<span>${this.t("每题选择后自动提交")}</span>` : html`<span>${this.t("逐题选择/填写后点")}“${this.t("提交回答")}”</span>`}
        <span class="grow"></span>
        ${this.showDismiss ? html`<button class="dismiss" @click=${() => this.dispatchEvent(new CustomEvent("dismiss", { detail: { callId: it.callId }, bubbles: true, composed: true }))}>${this.t("取消提问")}</button>` : nothing}
        ${auto ? nothing : html`<button class="primary submit" @click=${() => this.submit()}>${this.t("提交回答")}</button>`}
      </div>
    </div>`;
  }

  private decided(it: AskItem) {
    const toggle = () => (this.open = !this.open);
    if (it.state === "dismissed") {
      return html`<div class="done" title=${this.t("点击展开/折叠答案")} @click=${toggle}><b>${this.t("已取消提问")}</b> ${this.t("模型将自行假设继续")}</div>`;
    }
    const answers = it.answers ?? {};
    const rows = Object.entries(answers).map(([id, a]) => `${id}: ${(Array.isArray(a) ? a.join("、") : a) || "—"}`);
    return html`<div class="done" title=${this.t("点击展开/折叠答案")} @click=${toggle}>
      <b>${this.t("已应答")}</b> ${answerLine(answers)}
      ${this.open ? html`<div class="rows">${rows.length ? rows.join("\n") : "—"}</div>` : nothing}
    </div>`;
  }
}

if (!customElements.get("tavlo-ask-form")) customElements.define("tavlo-ask-form", TavloAskForm);
