// The labels of the desktop tool server's tools, registered in the chat registry when the tool
// texts load (hosts may replace or remove them like any tool metadata).
import { registry } from "../shell/registry";

const DESKTOP_TOOLS: Array<[string, string]> = [
  ["tavlo_browser_navigate", "面板浏览器·打开网页"],
  ["tavlo_browser_back", "面板浏览器·后退"],
  ["tavlo_browser_forward", "面板浏览器·前进"],
  ["tavlo_browser_reload", "面板浏览器·刷新"],
  ["tavlo_browser_state", "面板浏览器·状态"],
  ["tavlo_browser_snapshot", "面板浏览器·页面快照"],
  ["tavlo_browser_click", "面板浏览器·点击"],
  ["tavlo_browser_type", "面板浏览器·输入"],
  ["tavlo_browser_press_key", "面板浏览器·按键"],
  ["tavlo_browser_hover", "面板浏览器·悬停"],
  ["tavlo_browser_select_option", "面板浏览器·选择选项"],
  ["tavlo_browser_scroll", "面板浏览器·滚动"],
  ["tavlo_browser_evaluate", "面板浏览器·执行脚本"],
  ["tavlo_browser_get_text", "面板浏览器·获取文本"],
  ["tavlo_browser_screenshot", "面板浏览器·截图"],
  ["tavlo_browser_console", "面板浏览器·控制台日志"],
  ["tavlo_browser_network", "面板浏览器·网络请求"],
  ["tavlo_browser_wait_for", "面板浏览器·等待"],
  ["tavlo_terminal_list", "面板终端·列表"],
  ["tavlo_terminal_new", "面板终端·新建"],
  ["tavlo_terminal_send", "面板终端·输入"],
  ["tavlo_terminal_read", "面板终端·读取"],
  ["tavlo_terminal_kill", "面板终端·关闭"],
  ["tavlo_ui_state", "界面·状态"],
  ["tavlo_ui_do", "界面·操作"],
];

for (const [name, label] of DESKTOP_TOOLS) registry.chat.addToolMeta({ name, label });
