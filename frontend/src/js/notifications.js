// Toasts: the one way modules report to the user. Messages are plain text.
(function () {
  'use strict';
  const ns = (window.TessivaneQuorl = window.TessivaneQuorl || {});

  const ICONS = { success: '✓', error: '✕', warning: '!', info: 'i' };

  class Notifications {
    constructor() {
      let container = document.getElementById('notifications');
      if (!container) {
        container = document.createElement('div');
        container.id = 'notifications';
        container.className = 'notifications-container';
        document.body.appendChild(container);
      }
      this.container = container;
    }

    show(message, type = 'info', duration = 4000) {
      const kind = Object.prototype.hasOwnProperty.call(ICONS, type) ? type : 'info';
      const toast = document.createElement('div');
      toast.className = 'notification notification-' + kind;

      const icon = document.createElement('span');
      icon.className = 'notification-icon';
      icon.textContent = ICONS[kind];

      const body = document.createElement('div');
      body.className = 'notification-body';
      const text = document.createElement('div');
      text.className = 'notification-message';
      text.textContent = message == null ? '' : String(message);
      body.appendChild(text);

      const close = document.createElement('button');
      close.type = 'button';
      close.className = 'notification-close';
      close.textContent = '×';
      close.setAttribute('aria-label', 'Dismiss');

      toast.append(icon, body, close);

      let timer = null;
      let dismissed = false;
      const dismiss = () => {
        if (dismissed) return;
        dismissed = true;
        if (timer !== null) clearTimeout(timer);
        toast.classList.add('is-leaving');
        const fallback = setTimeout(() => toast.remove(), 500);
        toast.addEventListener(
          'animationend',
          () => {
            clearTimeout(fallback);
            toast.remove();
          },
          { once: true },
        );
      };
      close.addEventListener('click', dismiss);
      toast._dismiss = dismiss;
      this.container.insertBefore(toast, this.container.firstChild);
      if (duration > 0) timer = setTimeout(dismiss, duration);
      return toast;
    }

    // Takes a toast that this object showed away early (a message gone stale).
    dismiss(toast) {
      if (toast && typeof toast._dismiss === 'function') toast._dismiss();
    }

    success(message) {
      return this.show(message, 'success', 4000);
    }

    error(message) {
      return this.show(message, 'error', 6000);
    }

    warning(message) {
      return this.show(message, 'warning', 4000);
    }

    info(message) {
      return this.show(message, 'info', 4000);
    }
  }

  ns.Notifications = Notifications;
})();
