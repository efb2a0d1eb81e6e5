// The page's state store. Views refresh by direct calls; the change events
// are there for listeners that may come.
(function () {
  'use strict';
  const ns = (window.TessivaneQuorl = window.TessivaneQuorl || {});

  class State {
    constructor() {
      this.profiles = [];
      this.sessions = new Map();
      this.activeSessionId = null;
      this.preferences = {};
      this.secretStoreUnlocked = false;
      this.secretStoreInitialised = false;
      this.broadcastMode = false;
      this.broadcastTargets = null;
      this._listeners = new Map();
    }

    on(event, callback) {
      if (!this._listeners.has(event)) this._listeners.set(event, new Set());
      this._listeners.get(event).add(callback);
    }

    off(event, callback) {
      const set = this._listeners.get(event);
      if (set) set.delete(callback);
    }

    emit(event, value) {
      const set = this._listeners.get(event);
      if (!set) return;
      for (const cb of Array.from(set)) {
        try {
          cb(value);
        } catch (err) {
          console.error('State listener error [' + event + ']:', err);
        }
      }
    }

    setProfiles(list) {
      this.profiles = list;
      this.emit('profiles:changed', this.profiles);
    }

    addProfile(profile) {
      this.profiles.push(profile);
      this.emit('profiles:changed', this.profiles);
      this.emit('profile:added', profile);
    }

    updateProfile(profile) {
      const i = this.profiles.findIndex((p) => p.id === profile.id);
      if (i !== -1) this.profiles[i] = profile;
      this.emit('profiles:changed', this.profiles);
      this.emit('profile:updated', profile);
    }

    removeProfile(id) {
      this.profiles = this.profiles.filter((p) => p.id !== id);
      this.emit('profiles:changed', this.profiles);
      this.emit('profile:removed', id);
    }

    getProfile(id) {
      return this.profiles.find((p) => p.id === id);
    }

    addSession(record) {
      this.sessions.set(record.id, record);
      this.emit('sessions:changed', this.sessions);
      this.emit('session:added', record);
    }

    updateSession(id, changes) {
      const record = this.sessions.get(id);
      if (!record) return;
      Object.assign(record, changes);
      this.emit('sessions:changed', this.sessions);
      this.emit('session:updated', record);
    }

    removeSession(id) {
      this.sessions.delete(id);
      if (this.broadcastTargets instanceof Set) this.broadcastTargets.delete(id);
      if (this.activeSessionId === id) {
        const ids = Array.from(this.sessions.keys());
        this.activeSessionId = ids.length ? ids[ids.length - 1] : null;
      }
      this.emit('sessions:changed', this.sessions);
      this.emit('session:removed', id);
    }

    getSession(id) {
      return this.sessions.get(id);
    }

    setActiveSession(id) {
      this.activeSessionId = id;
      this.emit('session:activated', id);
    }

    getAllSessions() {
      return Array.from(this.sessions.values());
    }

    setPreferences(record) {
      this.preferences = record;
      this.emit('preferences:changed', record);
    }

    setSecretStoreState(unlocked) {
      this.secretStoreUnlocked = unlocked;
      this.emit('secretStore:changed', unlocked);
    }

    setSecretStoreInitialised(initialised) {
      this.secretStoreInitialised = initialised;
      this.emit('secretStore:init', initialised);
    }
  }

  ns.State = State;
})();
