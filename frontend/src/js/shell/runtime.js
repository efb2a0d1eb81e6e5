// The shell's page runtime, injected by the program ahead of the page's own
// scripts (it is not listed in index.html). It gives the page one binding of
// the back end's service and one event bus, whichever way the page reached
// the back end: the window's script-message channel, or the WebSocket of the
// browser transport (--serve).
//
//   QuorlShell.service            null until the binding exists; then an object
//                                 with one function per bound operation, each
//                                 returning a promise (rejected with the back
//                                 end's error text)
//   QuorlShell.on(name, cb)       subscribe to a back-end event; returns an
//                                 unsubscribe function
//   QuorlShell.off(name[, cb])    unsubscribe one listener, or all of the event
//   QuorlShell.once(name, cb)     one delivery only
//   QuorlShell.emit(name, ...data)  send an event to the back end
//   QuorlShell.hello(facts)       the page's handshake ({acks: true}: it
//                                 acknowledges the paced events), sent before
//                                 anything else on every connection
//   QuorlShell.paced              the back end's names of the paced events
//                                 (empty until the binding exists)
//   "shell:dropped" {events, pageEvents}  what the back end could not send to
//                                 the page, or take from it, past its bounds
(function () {
  'use strict';
  if (window.QuorlShell) return;

  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;
  let sendMessage = null;
  let facts = null;

  const shell = {
    transport: '',
    service: null,
    paced: [],
    on,
    off,
    once,
    emit,
    hello,
  };

  function hello(f) {
    facts = Object.assign({}, facts || {}, f || {});
    if (sendMessage) sendMessage({ hello: facts });
  }

  function setPaced(names) {
    shell.paced = Object.freeze(Array.isArray(names) ? names.filter((n) => typeof n === 'string') : []);
  }

  function fire(name, data) {
    const set = listeners.get(name);
    if (!set) return;
    for (const cb of Array.from(set)) {
      try {
        cb(data);
      } catch (err) {
        console.error('Event listener error [' + name + ']:', err);
      }
    }
  }

  function on(name, cb) {
    if (typeof cb !== 'function') return () => {};
    let set = listeners.get(name);
    if (!set) {
      set = new Set();
      listeners.set(name, set);
    }
    set.add(cb);
    return () => off(name, cb);
  }

  function off(name, cb) {
    if (cb === undefined) {
      listeners.delete(name);
      return;
    }
    const set = listeners.get(name);
    if (set) set.delete(cb);
  }

  function once(name, cb) {
    const stop = on(name, (data) => {
      stop();
      cb(data);
    });
    return stop;
  }

  function emit(name, ...items) {
    if (!sendMessage) return;
    const msg = { event: String(name) };
    if (items.length >= 1) msg.data = items[0];
    if (items.length > 1) msg.items = items;
    sendMessage(msg);
  }

  function call(method, args) {
    return new Promise((resolve, reject) => {
      if (!sendMessage) {
        reject('not connected to the back end: reload the page');
        return;
      }
      const id = nextId++;
      pending.set(id, { resolve, reject });
      try {
        sendMessage({ id, method, args });
      } catch (err) {
        pending.delete(id);
        reject(String((err && err.message) || err));
      }
    });
  }

  function bind(methods) {
    const service = Object.create(null);
    for (const name of methods || []) {
      if (typeof name !== 'string' || name === 'then') continue;
      service[name] = (...args) => call(name, args);
    }
    shell.service = Object.freeze(service);
  }

  function failPending(text) {
    for (const p of pending.values()) p.reject(text);
    pending.clear();
  }

  // Browser transport: the back end asks the person at the page for a path or
  // a yes/no answer through the browser's own dialogs.
  function answerDialog(req) {
    let answer;
    if (req.kind === 'confirm') {
      answer = window.confirm((req.title ? req.title + '\n\n' : '') + (req.message || ''));
    } else {
      const what = req.kind === 'save' ? 'Path of the file to save' : 'Path of the file to open';
      const text = (req.title ? req.title + '\n' : '') + what + ' (leave empty to cancel):';
      const typed = window.prompt(text, req.defaultPath || '');
      answer = typed === null ? '' : String(typed);
    }
    if (sendMessage) sendMessage({ dialog: req.id, answer });
  }

  function deliver(msg) {
    if (!msg || typeof msg !== 'object') return;
    if (typeof msg.id === 'number') {
      const p = pending.get(msg.id);
      if (!p) return;
      pending.delete(msg.id);
      if (Object.prototype.hasOwnProperty.call(msg, 'error')) p.reject(String(msg.error));
      else p.resolve(msg.result === null ? undefined : msg.result);
      return;
    }
    if (typeof msg.event === 'string') {
      fire(msg.event, msg.data);
      return;
    }
    if (msg.hello && typeof msg.hello === 'object') {
      setPaced(msg.hello.paced);
      bind(msg.hello.methods);
      return;
    }
    if (msg.dropped && typeof msg.dropped === 'object') {
      fire('shell:dropped', msg.dropped);
      return;
    }
    if (msg.dialog && typeof msg.dialog === 'object') {
      setTimeout(() => answerDialog(msg.dialog), 0);
      return;
    }
    if (typeof msg.open === 'string' && /^https?:\/\//i.test(msg.open)) {
      window.open(msg.open, '_blank', 'noopener,noreferrer');
    }
  }

  // Messages that come together are still handled as if they had come one by
  // one: each reply, and each run of events of one name, in a task of its own,
  // so what a reply resumes runs before the events that followed it (a view
  // made on the reply then gets its events). A run of one event (terminal
  // output, mostly) shares a task, which lets its handler gather the run.
  const taskQueue = [];
  const taskChannel = typeof MessageChannel === 'function' ? new MessageChannel() : null;
  if (taskChannel) {
    taskChannel.port1.onmessage = () => {
      const fn = taskQueue.shift();
      if (fn) fn();
    };
  }
  function inTask(fn) {
    if (!taskChannel) return void setTimeout(fn, 0);
    taskQueue.push(fn);
    taskChannel.port2.postMessage(null);
  }
  function deliverAll(msgs, then) {
    let run = [];
    let name = null;
    const end = () => {
      if (!run.length) return;
      const r = run;
      run = [];
      inTask(() => {
        for (const m of r) deliver(m);
      });
    };
    for (const msg of msgs) {
      const ev = msg && typeof msg.event === 'string' ? msg.event : null;
      if (ev === null || ev !== name) end();
      run.push(msg);
      name = ev;
      if (ev === null) end();
    }
    end();
    if (then) inTask(then);
  }

  function parseMessage(text) {
    try {
      return JSON.parse(text);
    } catch (err) {
      console.error('Malformed message from the back end:', err);
      return null;
    }
  }

  // The browser transport's token comes in the address's fragment, which the
  // browser never sends anywhere. It is kept in this origin's session storage
  // (so a reload keeps it, and no other port or tab sees it), taken out of the
  // address bar, and offered on the WebSocket as the subprotocol
  // "quorl.token.<token>". It is never a cookie.
  const tokenKey = 'quorl:serve-token';
  function servedToken() {
    const m = /(?:^#|&)token=([0-9A-Za-z]+)(?:&|$)/.exec(location.hash || '');
    let token = m ? m[1] : '';
    try {
      if (token) sessionStorage.setItem(tokenKey, token);
      else token = sessionStorage.getItem(tokenKey) || '';
    } catch (err) {
      // Storage refused: the token lives as long as this document.
    }
    if (!token) console.error('No token for the back end: open the address the program printed, with its #token=');
    if (m) {
      try {
        history.replaceState(history.state, '', location.pathname + location.search);
      } catch (err) {
        // The address keeps its fragment.
      }
    }
    return token;
  }

  // The socket is read in a worker: a browser hands a page's socket only as
  // much data as fits its pipe each time the page's own thread is free, so a
  // terminal busy drawing would starve its own output. The worker reads at
  // once and passes everything that has come in since the last lump, one lump
  // at a time. Without workers the page reads the socket itself.
  function socketWorkerMain() {
    let ws = null;
    let queue = [];
    let busy = false;
    const flush = () => {
      if (busy || !queue.length) return;
      busy = true;
      const lump = queue;
      queue = [];
      postMessage({ lump });
    };
    onmessage = (e) => {
      const m = e.data || {};
      if (typeof m.url === 'string') {
        ws = new WebSocket(m.url, m.protocols);
        ws.onopen = () => postMessage({ open: true });
        ws.onmessage = (ev) => {
          queue.push(ev.data);
          flush();
        };
        ws.onclose = () => {
          // What came in before the close is handed over first.
          const rest = queue;
          queue = [];
          postMessage({ lump: rest, closed: true });
        };
      } else if (typeof m.send === 'string') {
        if (ws && ws.readyState === 1) ws.send(m.send);
      } else if (m.taken) {
        busy = false;
        flush();
      }
    };
  }

  function openSocket(url, protocols, on) {
    let worker = null;
    try {
      const src = '(' + socketWorkerMain.toString() + ')();';
      worker = new Worker(URL.createObjectURL(new Blob([src], { type: 'text/javascript' })));
    } catch (err) {
      worker = null;
    }
    const direct = () => {
      const ws = new WebSocket(url, protocols);
      ws.addEventListener('open', () => on.open((text) => ws.send(text)));
      ws.addEventListener('message', (ev) => on.messages([ev.data]));
      ws.addEventListener('close', () => inTask(() => on.close()));
    };
    if (!worker) return direct();
    let opened = false;
    let closed = false;
    worker.onmessage = (e) => {
      const m = e.data || {};
      if (m.open) {
        opened = true;
        on.open((text) => worker.postMessage({ send: text }));
      }
      if (Array.isArray(m.lump)) {
        // The next lump once this one has been handled.
        on.messages(m.lump, m.closed ? null : () => worker.postMessage({ taken: true }));
      }
      if (m.closed && !closed) {
        closed = true;
        // After the last messages.
        inTask(() => {
          on.close();
          worker.terminate();
        });
      }
    };
    worker.onerror = (e) => {
      console.error('The socket worker failed:', (e && e.message) || e);
      if (opened || closed) return;
      // A worker that cannot start (a page policy, say): read the socket here.
      closed = true;
      worker.terminate();
      direct();
    };
    worker.postMessage({ url, protocols });
  }

  const boot = window.__quorlBoot;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quorl;
  if (boot && boot.transport === 'webkit' && handler) {
    shell.transport = 'webkit';
    sendMessage = (msg) => handler.postMessage(JSON.stringify(msg));
    // The promise settles once the batch has been handled: the program sends
    // the next one then.
    Object.defineProperty(shell, '__receive', {
      value: (batch) => new Promise((resolve) => deliverAll(Array.isArray(batch) ? batch : [], resolve)),
    });
    setPaced(boot.paced);
    bind(boot.methods);
  } else {
    shell.transport = 'websocket';
    const scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
    openSocket(scheme + location.host + '/__quorl/ws', ['quorl', 'quorl.token.' + servedToken()], {
      open(send) {
        sendMessage = (msg) => send(JSON.stringify(msg));
        if (facts) sendMessage({ hello: facts });
        // The back end's page-loaded hook runs once the page has loaded.
        const loaded = () => sendMessage && sendMessage({ loaded: true });
        if (document.readyState === 'complete') loaded();
        else window.addEventListener('load', loaded, { once: true });
      },
      messages(texts, then) {
        deliverAll(texts.map(parseMessage), then);
      },
      close() {
        // The binding stays: later calls fail with the reason, not as unknown methods.
        sendMessage = null;
        failPending('connection to the back end lost');
      },
    });
  }
  try {
    delete window.__quorlBoot;
  } catch (err) {
    window.__quorlBoot = undefined;
  }

  Object.defineProperty(window, 'QuorlShell', { value: Object.seal(shell), writable: false, configurable: false });
})();
