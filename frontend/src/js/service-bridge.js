// The one way every script calls the back end. The bridge looks the shell's
// binding up afresh on every read, so it works from the moment the binding
// exists and never holds a stale one; it is never taken for a promise.
(function () {
  'use strict';
  const ns = (window.TessivaneQuorl = window.TessivaneQuorl || {});

  function binding() {
    const shell = window.QuorlShell;
    return shell && shell.service ? shell.service : null;
  }

  function missing(name) {
    return function () {
      return Promise.reject(new Error('service method not available: ' + String(name)));
    };
  }

  function wrap(fn, owner) {
    return function (...args) {
      try {
        return Promise.resolve(fn.apply(owner, args));
      } catch (err) {
        return Promise.reject(String((err && err.message) || err));
      }
    };
  }

  const serviceBridge = new Proxy(Object.create(null), {
    get(_target, prop) {
      if (prop === 'then' || typeof prop === 'symbol') return undefined;
      const b = binding();
      if (!b || !(prop in b)) return missing(prop);
      const value = b[prop];
      return typeof value === 'function' ? wrap(value, b) : value;
    },
    has(_target, prop) {
      if (prop === 'then' || typeof prop === 'symbol') return false;
      const b = binding();
      return !!b && prop in b;
    },
    set() {
      return false;
    },
    defineProperty() {
      return false;
    },
    deleteProperty() {
      return false;
    },
  });

  ns.serviceBridge = serviceBridge;
  ns.serviceBridgeReady = Promise.resolve(serviceBridge);
  ns.hasServiceBridge = function () {
    return !!serviceBridge && !!window.QuorlShell && !!binding();
  };
})();
