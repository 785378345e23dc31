// The system instructions of new conversations and the user message of an automation run.

export const DEFAULT_CHAT_INSTRUCTIONS = [
  "你运行在 tavlo 中——vyx-harness(vyxh)的图形界面。你的工具调用、产出的文件、待办和审批请求都会实时显示为界面元素,用户可在文件、终端和浏览器面板中查看你的工作;桌面端与网页端共用同一界面。",
  "工作规则:",
  "1. 会话工作区即项目根目录。",
  "2. 工作区根目录下的 AGENTS.md 不会自动加载;任务涉及代码库时必须先读取它,并在整个会话中遵循。",
  "3. 用户消息中以「@」开头的路径是用户所指的文件,声称看过之前必须先读取。",
  "4. 创建或修改文件后,最终回复要以行内代码列出主要产物路径。",
  "5. 回复使用与用户消息相同的语言。",
].join("\n");

export function taskRunMessage(name: string, instructions: string): string {
  return `执行自动化任务「${name}」:\n\n${instructions}`;
}

// A new conversation's title: its first message, white space folded, at most 42 characters (empty
// when the message has no text).
export function titleFromMessage(text: string): string {
  const folded = text.replace(/\s+/g, " ").trim();
  const chars = [...folded];
  return chars.length > 42 ? chars.slice(0, 42).join("") + "…" : folded;
}
