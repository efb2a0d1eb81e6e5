// The SFTP browser.
// Skeleton: the class exists so the controller can be built; its views come later.
(function () {
  'use strict';
  const ns = (window.TessivaneQuorl = window.TessivaneQuorl || {});

  class SFTPBrowser {
    constructor(app) {
      this.app = app;
    }
  }

  ns.SFTPBrowser = SFTPBrowser;
})();
