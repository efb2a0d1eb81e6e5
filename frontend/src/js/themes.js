// Terminal colour themes.
// Skeleton: the default theme only; the full table comes with the terminal views.
(function () {
  'use strict';
  const ns = (window.TessivaneQuorl = window.TessivaneQuorl || {});

  const THEMES = {
    charcoal: {
      label: 'Charcoal',
      theme: { background: '#1c1c1c', foreground: '#e4e4e4', cursor: '#4ecdc4', selectionBackground: 'rgba(78, 205, 196, 0.22)' },
    },
  };

  function getTerminalTheme(name) {
    const entry = Object.prototype.hasOwnProperty.call(THEMES, name) ? THEMES[name] : THEMES.charcoal;
    return entry.theme;
  }

  function listTerminalThemes() {
    return Object.entries(THEMES).map(([id, t]) => ({ id, label: t.label }));
  }

  ns.getTerminalTheme = getTerminalTheme;
  ns.listTerminalThemes = listTerminalThemes;
})();
