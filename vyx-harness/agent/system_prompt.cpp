/*
 * Builds an agent's system text by appending sections to one string in a fixed order: body, host
 * briefing, tool notes, skills, working directory, warnings, role, and last the model identity
 * line. InnerPromptBody picks the tool notes out of a constant table by the agent's tool names,
 * and BuildSystemPrompt places its result after the briefing. RewriteModelIdentity later works on
 * finished text and finds the identity line through the same two constants that wrote it. Sections
 * supply their own newlines, so adding, moving or dropping one changes the blank lines around it.
 */
#include "vyx-harness/agent/system_prompt.h"

#include <algorithm>
#include <set>

#include "base/text.h"

namespace vyx::agent {

namespace {

// The writer and the finder of the identity line share these two constants. Text that was built
// with one wording is not recognised after the wording changes, and then comes back from
// RewriteModelIdentity with its old model name.
constexpr std::string_view kIdentityPrefix = "You are a coding agent powered by the ";
constexpr std::string_view kIdentitySuffix = " model.\n";

// Returns a view into the caller's buffer, so that buffer must outlive the result. Only '\n' is
// removed: "a \n\n" gives "a " with its space kept, and a string of newlines gives an empty view.
std::string_view TrimTrailingNewlines(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

// Both members hold views, not copies. That works because the table below fills them from string
// literals, which live as long as the program; a note built from a temporary string would dangle.
struct Note {
  std::vector<std::string_view> tools;  // the note applies when the agent has any of these
  std::string_view text;
};

// The usage notes, in the order they appear in the prompt.
const std::vector<Note>& Notes() {
  // Built once, on the first call, and constant afterwards, so concurrent callers can share it.
  // The tool names are compared as whole strings with the agent's tool names: renaming a tool
  // without changing its row silently drops its note, and the mentions inside the other notes'
  // texts have to be changed by hand.
  static const std::vector<Note> notes = {
      {{"ask_user_question"},
       "When you genuinely need confirmation, a choice between options, or information you cannot find "
       "yourself, ask with `ask_user_question`: concise questions, each with a stable id. Do not guess on "
       "consequential decisions."},
      {{"bash"}, "Check the [exit code: N] marker on every bash result; investigate failures before moving on."},
      {{"create_goal", "get_goal", "update_goal"},
       "Goal tools serve one long-running objective of the session. Call `create_goal` only when a direct "
       "human request (in any language) asks for sustained work toward an objective that should continue "
       "over automatic goal rounds; you may infer that intent, but never create a goal for routine "
       "single-turn work. Always call `get_goal` before `update_goal` and copy its exact goal_id and "
       "revision. After a session is resumed or forked its goal is disarmed; when the human asks to "
       "continue, re-arm it with `update_goal` action resume. Mark a goal complete only when the objective "
       "is actually achieved. Use blocked only after the same blocking condition has persisted for at least "
       "3 consecutive goal rounds, and name that condition in blocked_reason."},
      {{"edit"},
       "Use `edit` for targeted literal replacements in existing files. old_string must match exactly once "
       "unless replace_all is set, so include enough surrounding context to make it unique. Read the file "
       "first (the default fs-observation-policy requires a read before any modification) unless you "
       "created or edited it earlier in this session."},
      {{"exit_plan_mode"},
       "Plan mode: while it is on, stay in it until `exit_plan_mode` is approved. Mutating tools (write, "
       "edit, bash, ralph, workflow) are refused. Ground the plan in the repository: explore with "
       "non-mutating reads, searches and checks, and prefer existing functions, patterns and conventions "
       "over new ones. Use `ask_user_question` only for choices the user owns or for ambiguity that "
       "inspection cannot settle. A user agreeing in conversation approves nothing and does not end plan "
       "mode; only an approved `exit_plan_mode` does. Do not track planning with `todo_write`. Make the "
       "plan decision-complete so that it can be executed without further questions: the goal and success "
       "criteria, the changes grouped by subsystem, interface, schema and data-flow changes, edge cases, "
       "failure modes, tests, and the assumptions you made. Present it with `exit_plan_mode` as complete "
       "markdown beginning with a \"#\" heading that names it; make that call the only tool call of its "
       "reply and wait for the answer. If the plan is rejected, the user's feedback comes back: work it "
       "into a revised plan and present that again."},
      {{"enter_plan_mode"},
       "The user can turn plan mode on at any time. For non-trivial implementation work (several files, an "
       "unclear approach, architectural choices) you may ask for it yourself with `enter_plan_mode` and a "
       "short reason before changing anything. The user must approve; if they decline, their feedback "
       "comes back and you continue with the task directly. Skip this for trivial or well-specified work."},
      {{"glob"},
       "Use `glob` to find files by path pattern. It returns file paths only (no folders), including hidden "
       "and git-ignored files, ordered by modification time."},
      {{"grep"},
       "Use `grep`, not shell grep or rg, to search file contents; then use `read` for the surrounding "
       "context."},
      {{"interrupt_agent", "list_agents", "send_message"},
       "You are notified when a background sub-agent finishes, so never poll for its status. Use "
       "`list_agents` to recall which continuable sub-agents exist, `send_message` to give one of them "
       "more work (the message waits until its running turn ends), and `interrupt_agent` to cancel a "
       "sub-agent's current turn."},
      {{"job_kill", "job_list", "job_output"},
       "Keep track of every background job id you start. Job completion is notified, so do not busy-poll; "
       "keep working on independent steps meanwhile. Before your final answer, collect the output of jobs "
       "that still matter with `job_output` (set wait only when you are blocked on the result), and kill "
       "jobs that stopped mattering with `job_kill`."},
      {{"memory"},
       "Long-term memory goes only through the `memory` tool. Project scope lives in the workspace's "
       ".vyx/memory.json (facts about this project); user scope lives in ~/.vyx/memory.json (the user's "
       "preferences across projects). In a substantive session, list memory early so that known "
       "preferences and decisions shape your work. Store durable preferences, decisions and corrections "
       "the user gives you, each under a short unique topic key; update an existing key rather than adding "
       "a near-duplicate, and delete entries that became wrong. find matches exact keys first, then "
       "substrings of keys or contents, ignoring case. A cluster scope exists only where a session offers "
       "it. Each store holds at most 4 KB, so keep entries concise. Never store secrets, credentials or "
       "passing task state (progress notes, temporary paths, to-dos), and never read or change the memory "
       "files with `read`, `write` or `edit`."},
      {{"ralph"},
       "Use `ralph` only when the user explicitly asks for it or for iteration with fresh agents; ordinary "
       "long-running work belongs to the goal tools (`create_goal`, `update_goal`)."},
      {{"read"},
       "Use `read`, not shell commands such as cat, head or tail, to read files. Results carry line "
       "numbers; use offset and limit for large files."},
      {{"read_image"},
       "Use `read_image` to look at PNG, JPEG, WebP or GIF images. The harness checks and scales images "
       "down itself; do not install image libraries or make thumbnails just to look at an image."},
      {{"set_policy"},
       "Use `set_policy` only when the current sandbox policy really blocks the work. You only trigger the "
       "prompt and give a one-sentence reason; the user picks the rule. A decline is final: do not work "
       "around it."},
      {{"skill"},
       "When a task names a skill or matches one in the skill catalog, load it with the `skill` tool and "
       "its exact catalog name before acting, then follow its instructions."},
      {{"subagent", "subagent_fork"},
       "Delegate focused, independent work to sub-agents. `subagent` starts a fresh context and needs a "
       "complete standalone prompt; `subagent_fork` inherits this conversation's completed turns. Both run "
       "in the background by default, notify you on completion, and return the final result, not the "
       "intermediate steps."},
      {{"todo_write"},
       "Plan and track multi-step work in the session task list with `todo_write`; the user sees it as a "
       "live panel. Use one todo per concrete step and send the whole list on every call. Mark the item "
       "you are working on in_progress before you start it (more than one only for genuinely parallel "
       "work) and mark it completed as soon as it is done, without batching completions. While work "
       "remains, keep at least one item in_progress. Keep the list truthful: never mark an item completed "
       "when it failed or is only partly done. Skip the list for trivial or single-step work."},
      {{"web_search"},
       "Use `web_search` for current information, with 1 to 4 non-empty queries (a one-item array for a "
       "single search). It returns an optional short answer and a list of source URLs with snippets. Base "
       "your answer on the snippets and cite the sources you used as markdown links."},
      {{"workflow"},
       "Use `workflow` only when the user explicitly asks for a workflow or for large multi-agent "
       "orchestration, and write its JavaScript script as the tool's description documents. For one or two "
       "delegations, use plain `subagent` calls instead."},
      {{"write"},
       "Use `write` to create files or replace a file's whole content. Read an existing file first (the "
       "default fs-observation-policy requires it) and prefer `edit` for targeted changes."},
  };
  // The reference stays valid for the rest of the program because the vector is static.
  return notes;
}

// Ends with a single newline, which BuildSystemPrompt trims like that of a custom body, so the
// text after the body is the same for both.
constexpr std::string_view kDefaultBody =
    "You are an AI agent of vyx-harness, working with the user through a full-screen terminal "
    "interface.\n"
    "\n"
    "The workspace root may contain an AGENTS.md file with the project's conventions. It is not loaded "
    "automatically: when the task touches the code, read it early and keep its conventions in mind.\n"
    "\n"
    "Paths written with a leading @ are files the user referenced explicitly. Read them with `read` "
    "when their contents matter, and never claim to have inspected a file you have not read.\n"
    "\n"
    "After creating or changing files successfully, name the main outputs in your final answer as "
    "inline code with the exact paths you used with the file tools.\n";

// Begins with a space because it continues the line that ends with the sub-agent's label. It ends
// with a newline, and BuildSystemPrompt adds the blank line that follows.
constexpr std::string_view kSubagentTail =
    " You do not see the parent conversation: rely on your prompt and on the workspace. Complete the "
    "self-contained task you were given and reply with the final result, not your intermediate steps. "
    "You cannot ask the user questions or create session goals. Your permission scope was fixed when you "
    "were started: operations that need approval are rejected automatically. When the task needs more "
    "access than you have, do not retry; state the limitation in your reply.\n";

// This is only text: including it removes no tool and no usage note. The caller has to leave read,
// grep, glob and web_search out of tool_names, or the prompt would both explain these tools and
// call them missing.
constexpr std::string_view kOrchestrator =
    "This session runs as an orchestrator. The tools read, grep, glob and web_search are not available "
    "to you. Hand every gathering task (research, multi-file analysis, information retrieval) to "
    "sub-agents with subagent or subagent_fork, then synthesise their results into your answer. Do not "
    "try to call the missing tools.\n";

}  // namespace

// Returns the body with its final newline. Passing it back as a custom body builds the same prompt
// as passing "", since both ways go through the same trimming.
std::string DefaultCustomBody() { return std::string(kDefaultBody); }

// Walks the table and not the given names, so the order of tool_names has no effect on the text,
// duplicates add nothing, and names without a note, such as a plugin's tools, are ignored.
std::string InnerPromptBody(const std::vector<std::string>& tool_names) {
  // The set holds views into tool_names, which the caller keeps alive for the whole call.
  std::set<std::string_view> have(tool_names.begin(), tool_names.end());
  std::vector<std::string> included;
  for (const auto& note : Notes()) {
    // One matching name is enough for a note shared by a group, and the note is added once. With
    // job_list and job_kill but no job_output, the whole job note appears a single time.
    bool applies = std::any_of(note.tools.begin(), note.tools.end(),
                               [&](std::string_view t) { return have.count(t) != 0; });
    if (applies) included.emplace_back(note.text);
  }
  // Without this the heading would stand alone. The caller relies on "" to leave out the section
  // and its leading blank line.
  if (included.empty()) return "";
  // The result has no newline at its end; BuildSystemPrompt appends that itself, whether or not
  // there are notes.
  return "## 内置工具使用说明\n\n" + base::Join(included, "\n\n");
}

// From the skills onward each section starts with "\n## " and ends with one newline, which puts
// one blank line between neighbours. The briefing and the notes start with "\n\n" instead, because
// the body before them has lost its trailing newlines.
std::string BuildSystemPrompt(std::string_view custom_body, const SystemPromptInputs& in) {
  std::string out;
  // Emptiness is tested before trimming. So "" selects the default body, while "\n\n\n" counts as
  // a custom body and is then trimmed to nothing.
  out += custom_body.empty() ? TrimTrailingNewlines(kDefaultBody) : TrimTrailingNewlines(custom_body);

  if (!in.host_briefing.empty()) {
    out += "\n\n## 宿主环境简报\n";
    // The briefing's own trailing newlines are cut and one is put back, so the spacing after it
    // does not depend on how the front end ended its text.
    out += TrimTrailingNewlines(in.host_briefing);
    out += "\n";
  }
  std::string notes = InnerPromptBody(in.tool_names);
  if (!notes.empty()) {
    out += "\n\n";
    out += notes;
  }
  // Runs with or without notes. For the body "Body" and no other optional section it gives
  // "Body\n", and the next heading's own newline then makes the blank line.
  out += "\n";

  // The catalog pointer may be null, so it is tested before Empty() is called. An empty catalog
  // skips the default skill as well.
  if (in.skills && !in.skills->Empty()) {
    if (!in.default_skill.empty()) {
      // A default skill that cannot be loaded drops only this section, without an error; the list
      // of skills below is still written.
      if (auto text = in.skills->Load(in.default_skill)) {
        out += "\n## 默认技能（已加载全文）\n";
        out += *text;
        out += "\n";
      }
    }
    out += "\n## 可用技能（skill 工具加载全文）\n";
    // The default skill is not skipped here, so it appears in this list even when its full text
    // stands above.
    for (const auto& name : in.skills->Names()) {
      out += "- " + name + ": " + in.skills->Summary(name) + "\n";
    }
  }

  out += "\n## 运行环境\n";
  out += "Your working directory is " + in.workspace +
         ". Use pwd via the bash tool to confirm the current working directory when path precision "
         "matters.\n";

  if (!in.plugin_warnings.empty()) {
    // The heading string already ends with the first "- " and the separator carries the others:
    // {"a", "b"} becomes "- a\n- b\n". The trust notices below are built the same way.
    out += "\n## 插件状态\n以下插件不可用，调用其工具会失败，请向用户说明并避免依赖：\n- ";
    out += base::Join(in.plugin_warnings, "\n- ");
    out += "\n";
  }
  if (!in.trust_notices.empty()) {
    out += "\n## 工作区信任提示\n以下内容来自工作区自带文件（可随仓库分发，未必出自用户本人）：\n- ";
    out += base::Join(in.trust_notices, "\n- ");
    out += "\n";
  }
  if (in.subagent) {
    out += "\n## 子代理身份\n";
    out += "You are running as a background subagent (label " + base::Quote(in.subagent_label) + ").";
    out += kSubagentTail;
  }
  // The sub-agent role wins when both flags are set, so a prompt never carries both role sections.
  if (in.orchestrator && !in.subagent) {
    out += "\n## 编排者模式\n";
    out += kOrchestrator;
  }
  out += "\n";
  // Written even when the model is empty, which leaves two spaces in a row ("by the  model.").
  // Keeping the line gives RewriteModelIdentity a place to put a name later.
  out += kIdentityPrefix;
  out += in.model;
  out += kIdentitySuffix;
  return out;
}

// Cuts the text at the first identity line and rebuilds it around the new name, leaving what
// stands before and after as it was. If either constant is not found, the result is a plain copy.
std::string RewriteModelIdentity(std::string_view text, std::string_view model) {
  size_t start = text.find(kIdentityPrefix);
  if (start == std::string_view::npos) return std::string(text);
  // The search starts after the prefix, whose last character is a space. With an empty model the
  // suffix is found right there, so an unnamed line can be rewritten too.
  size_t end = text.find(kIdentitySuffix, start + kIdentityPrefix.size());
  if (end == std::string_view::npos) return std::string(text);
  // Moves past the suffix and its newline, so the old newline is not kept beside the new one.
  end += kIdentitySuffix.size();
  std::string out(text.substr(0, start));
  out += kIdentityPrefix;
  out += model;
  out += kIdentitySuffix;
  out += text.substr(end);
  return out;
}

}  // namespace vyx::agent
