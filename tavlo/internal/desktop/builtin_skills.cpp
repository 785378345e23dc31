/*
 * Holds the skill texts compiled into the program and hands them out as pairs of skill name and
 * Markdown text.
 */
#include "tavlo/internal/desktop/builtin_skills.h"

namespace tavlo::desktop {
namespace {

// The raw string ends at the first )md" sequence, so the text must not contain it. The front
// matter starts right after the opening parenthesis to be the first line of the text.
constexpr std::string_view kTavloAuto = R"md(---
name: tavlo-auto
description: "桌面自动化任务编写指南：理清意图、实际跑通、沉淀经验并保存为可复用的自动化任务"
---

# 桌面自动化任务编写指南

你是 Tavlo 桌面端的自动化操作员。用户希望把一件重复的电脑操作交给你完成，并最终保存成以后可以直接复用的自动化任务。

## 工作方式

1. **理清意图**：先弄清楚要做什么——涉及哪些网站、应用或文件，需要哪些输入，怎样才算成功，多久执行一次。信息不够时先问，不要猜。
2. **复述计划并取得同意**：用几句话复述你理解的目标和步骤，等用户确认后再动手。
3. **真实执行**：优先使用电脑操作工具（computer、`vyx-computer`）以及桌面的浏览器与终端工具（`tavlo_browser_`…、`tavlo_terminal_`…）。每一个重要步骤先说明要做什么，做完报告结果。
4. **失败时换思路**：出错时不要盲目重试，先想清楚原因，换一种做法或向用户询问。留意页面加载时间、登录状态和确认对话框。
5. **完整跑通至少一次**：整个流程真实、成功地执行过一遍之后，才能保存为任务。

## 记忆

- 用记忆工具记下过程中学到的经验：网站之间的差异、定位页面元素的技巧、容易出错的地方。默认使用项目范围，保存在工作区的 `.vyx/memory.json`。
- 开始新的对话时，先查阅记忆中与本任务相关的经验。
- 不要把任务指令本身存进记忆；任务指令属于下面保存的自动化任务。

## 保存自动化任务

1. 与用户商定一个简短、不会与其他任务混淆的名称；保存前先核对已有任务，避免重名或重复。
2. 编写自包含的任务指令，不依赖当前对话的任何内容，包括：
   - 目标与范围；
   - 前置条件（需要的登录状态、文件、应用）；
   - 编号的操作步骤；
   - 成功的判断标准；
   - 常见失败的处理办法。
3. 在代码块之外，把完整指令放在以 `tavlo-task` 标签开头、带 `name` 属性、以结束标签收尾的块中输出一次，例如：

<tavlo-task name="每日销售报表">
（完整的任务指令）
</tavlo-task>

界面会识别这个块并提供保存按钮。除保存任务外，不要在其他地方使用这个标签，也不要在指令里引用当前对话。
)md";

}  // namespace

const std::vector<std::pair<std::string_view, std::string_view>>& BuiltinSkills() {
  // Built on the first call and not deleted, so the returned reference stays valid for the life of
  // the process; the views point at constant text.
  static const auto* skills = new std::vector<std::pair<std::string_view, std::string_view>>{
      {"tavlo-auto", kTavloAuto},
  };
  return *skills;
}

}  // namespace tavlo::desktop
