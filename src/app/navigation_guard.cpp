/*
 * Supplies the main window's web content policy. It provides a guard script, injected into each
 * top-level page, that cuts off the page's routes back into history, and a navigation check that
 * defers to the shared allow-list. The check uses whatever console port is published at the moment
 * of each navigation.
 */
#include "app/navigation_guard.h"

#include "core/web/navigation.h"

namespace qv {
namespace {

// Every listener sits on window in the capture phase, so it sees the event before the page does.
// On this desktop the primary shortcut modifier is Ctrl; Alt+Left/Right are the toolkit's own
// back/forward keys and get the same treatment as Ctrl+Left/Right.
constexpr std::string_view kGuard = R"qvjs(/*
 * Quorvel 外壳守卫脚本:每个顶层页面在文档开始时注入,先于页面自己的脚本运行。
 *
 * 原因:默认右键菜单里的「返回」曾把窗口带回启动页的历史记录,
 * 窗口就停在「正在启动本地服务……」上,而控制台其实早已在运行。
 * 因此这里去掉页面上一切回到历史记录的途径:
 *   1. 右键菜单:只在可编辑的文本框和选中的文字上放行(复制、粘贴照常),其他地方不弹菜单。
 *   2. 键盘:按着 Ctrl(不带 Alt、Meta)时,[ 和 ] 直接拦下且不再传给页面;
 *      ← 和 → 在文本框以外取消默认动作(页面仍能收到事件,文本框里照常移动光标)。
 *      Alt + ←/→(本桌面的后退/前进快捷键)同样处理;键盘上的「后退」「前进」键直接拦下。
 *      Shift 不影响判断。
 *   3. 鼠标侧键(按钮 3、4):mousedown、mouseup、auxclick、pointerdown、pointerup 直接拦下。
 * 所有监听都注册在 window 的捕获阶段。同一文档里再次运行时什么也不做(window.__qvShellGuard)。
 */
(function () {
  'use strict';
  if (window.__qvShellGuard === true) return;
  window.__qvShellGuard = true;

  var TEXT_TYPES = /^(text|search|password|email|url|tel|number|)$/i;

  function editable(el) {
    if (!el || el.nodeType !== 1) return false;
    if (el.isContentEditable) return true;
    var tag = String(el.localName || '').toLowerCase();
    if (tag === 'textarea') return true;
    if (tag === 'input') return TEXT_TYPES.test(el.getAttribute('type') || '');
    return false;
  }

  function inSelection(el) {
    try {
      var sel = window.getSelection();
      if (!sel || sel.isCollapsed || String(sel) === '') return false;
      for (var i = 0; i < sel.rangeCount; i++) {
        if (sel.getRangeAt(i).intersectsNode(el)) return true;
      }
    } catch (e) {}
    return false;
  }

  function swallow(e) {
    e.preventDefault();
    e.stopImmediatePropagation();
  }

  window.addEventListener('contextmenu', function (e) {
    if (editable(e.target) || inSelection(e.target)) return;
    e.preventDefault();
  }, true);

  window.addEventListener('keydown', function (e) {
    if (e.key === 'BrowserBack' || e.key === 'BrowserForward') { swallow(e); return; }
    var primary = e.ctrlKey && !e.altKey && !e.metaKey;
    var toolkit = e.altKey && !e.ctrlKey && !e.metaKey;
    if (primary && (e.key === '[' || e.key === ']')) { swallow(e); return; }
    if ((primary || toolkit) && (e.key === 'ArrowLeft' || e.key === 'ArrowRight')) {
      if (!editable(e.target)) e.preventDefault();
    }
  }, true);

  ['mousedown', 'mouseup', 'auxclick', 'pointerdown', 'pointerup'].forEach(function (type) {
    window.addEventListener(type, function (e) {
      if (e.button === 3 || e.button === 4) swallow(e);
    }, true);
  });
})();
)qvjs";

}  // namespace

// The view refers to a constant with static storage, so it stays valid for the whole run.
std::string_view guard_script() { return kGuard; }

// Returns policy::is_allowed_navigation's answer for url. The console port is read again on every
// call, so the allow-list follows the console as its published port changes.
bool navigation_veto(const Shared& sh, std::string_view url) {
  return policy::is_allowed_navigation(url, sh.console.published_port());
}

}  // namespace qv
