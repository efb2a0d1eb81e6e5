// The GitHub repository view.
// Skeleton: the single instance exists; the view comes later.
(function () {
  'use strict';
  const ns = (window.TessivaneQuorl = window.TessivaneQuorl || {});

  class GitHubViewerImpl {
    constructor() {
      this.viewers = new Map();
    }
  }

  ns.GitHubViewer = new GitHubViewerImpl();
})();
