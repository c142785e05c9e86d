// What the page itself sees of keys, menus and mouse buttons, and each time it is shown.
window.addEventListener('pageshow', (e) => report('shown', { persisted: e.persisted }));
document.addEventListener('keydown', (e) => {
  report('key', { key: e.key, ctrl: e.ctrlKey, alt: e.altKey, prevented: e.defaultPrevented });
});
document.addEventListener('keyup', (e) => {
  const f = document.getElementById('field');
  if (e.target === f) report('caret', { key: e.key, start: f.selectionStart });
});
document.addEventListener('contextmenu', (e) => {
  report('contextmenu', { target: e.target.id || e.target.localName, prevented: e.defaultPrevented });
});
for (const type of ['mousedown', 'auxclick']) {
  document.addEventListener(type, (e) => report('mouse', { type: type, button: e.button }));
}
