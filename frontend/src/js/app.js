// The page's application object: builds every module once, waits for the
// shell, subscribes to the back end's events and loads what the page shows.
// Skeleton: start-up, the shell wait, the profile list and the status bar.
(function () {
  'use strict';
  const ns = (window.TessivaneQuorl = window.TessivaneQuorl || {});
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  class App {
    constructor() {
      this.state = new ns.State();
      this.notifications = new ns.Notifications();
      this.sidebar = new ns.Sidebar(this);
      this.sidebar.onConnectLocal = () => this.connectLocal();
      this.tabs = new ns.TabManager(this);
      this.terminals = new ns.TerminalManager(this);
      this.profileEditor = new ns.ProfileEditor(this);
      this.rawViewer = new ns.RawViewer(this);
      if (ns.IRCViewer && typeof ns.IRCViewer.setApp === 'function') ns.IRCViewer.setApp(this);
      this.settings = new ns.Settings(this);
      this.commandPalette = new ns.CommandPalette(this);
      this.secretPrompt = new ns.SecretPrompt(this);
      this.splitPanes = new ns.SplitPaneManager(this);
      this.recordings = new ns.RecordingManager(this);
      this.exportImport = new ns.ExportImportUI(this);
      this.sftp = new ns.SFTPBrowser(this);
      this.snippets = new ns.SnippetLibrary(this);
      this.sshKeys = new ns.SSHKeyManager(this);
      this.triggers = new ns.TriggerEngine(this);
      this.keelmaw = new ns.KeelmawWorkbench(this);
      this._closingSessions = new Map();
      this.updateInfo = null;
      this.mode = 'quorl';
    }

    async init() {
      const search = document.getElementById('profile-search');
      if (search) search.addEventListener('input', () => this.sidebar.search(search.value));
      this.updateStatusBar();

      await this._waitForShell();
      this._subscribe();
      await this.loadProfiles();
      this.updateStatusBar();
    }

    async _waitForShell() {
      try {
        await ns.serviceBridgeReady;
      } catch (_err) {
        // The wait never fails.
      }
      const ready = () =>
        !!ns.serviceBridge && (typeof ns.hasServiceBridge === 'function' ? ns.hasServiceBridge() : !!window.QuorlShell);
      const started = Date.now();
      while (!ready()) {
        if (Date.now() - started >= 5000) {
          console.warn('The shell runtime was not found; start-up proceeds anyway.');
          return;
        }
        await sleep(50);
      }
    }

    _subscribe() {
      const shell = window.QuorlShell;
      if (!shell || typeof shell.on !== 'function') {
        console.warn('No back-end events are bound: the shell runtime has no event subscription.');
        return;
      }
      // Output to the triggers; recording starts and stops to the dots.
      shell.on('session:data', (p) => {
        if (!p || !this.triggers) return;
        let text;
        try {
          text = atob(String(p.data || ''));
        } catch (_err) {
          return;
        }
        this.triggers.check(p.sessionID, text);
      });
      shell.on('session:closed', (p) => p && this.triggers && this.triggers.cleanup(p.sessionID));
      for (const [name, on] of [['session:recording:started', true], ['session:recording:stopped', false]]) {
        shell.on(name, (p) => {
          if (!p || !this.recordings) return;
          if (on) this.recordings.activeSessions.add(p.sessionID);
          else this.recordings.activeSessions.delete(p.sessionID);
          this.recordings._updateRecordingIndicator(p.sessionID, on);
        });
      }
      shell.on('app:open-about', () => {
        if (this.settings && typeof this.settings.openTab === 'function') this.settings.openTab('about');
      });
    }

    async loadProfiles() {
      try {
        const list = await ns.serviceBridge.ListProfiles();
        this.state.setProfiles(list || []);
        this.sidebar.render();
      } catch (err) {
        this.notifications.error('Failed to load profiles: ' + err);
      }
    }

    connectLocal() {}

    updateStatusBar() {
      const count = this.state.sessions.size;
      const el = document.getElementById('status-session-count');
      if (el) el.textContent = count + (count === 1 ? ' session' : ' sessions');
    }
  }

  ns.App = App;

  function start() {
    let app;
    try {
      app = new App();
    } catch (err) {
      console.error('App constructor failed:', err);
      return;
    }
    window.tessivaneQuorlApp = app;
    app.init().catch((err) => console.error('App initialisation failed:', err));
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start, { once: true });
  else start();
})();
