// Credential, vault and host-key dialogs.
// Skeleton: the class exists so the controller can be built; its views come later.
(function () {
  'use strict';
  const ns = (window.TessivaneQuorl = window.TessivaneQuorl || {});

  class SecretPrompt {
    constructor(app) {
      this.app = app;
    }
  }

  ns.SecretPrompt = SecretPrompt;
})();
