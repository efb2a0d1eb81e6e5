// Every dialog of the page shows its box (not only the darkened backdrop) and
// takes the keyboard focus away from whatever lay behind it.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { pageSuite, screenshot, waitFor } from './harness.mjs';

const { openPage } = pageSuite();

// The newest dialog on the page: its panel's look and whether it has the focus.
function topDialog() {
  const backdrops = [...document.querySelectorAll('body > .modal-backdrop, body .drawer-backdrop')];
  const b = backdrops[backdrops.length - 1];
  if (!b) return null;
  const box = b.querySelector('.modal, .drawer');
  const cs = getComputedStyle(box);
  const r = box.getBoundingClientRect();
  const hit = document.elementFromPoint(r.left + r.width / 2, r.top + Math.min(20, r.height / 2));
  const title = box.querySelector('.modal-title, .drawer-title');
  return {
    title: title ? title.textContent : '',
    opacity: Number(cs.opacity),
    visibility: cs.visibility,
    onTop: !!hit && box.contains(hit),
    focused: box.contains(document.activeElement),
    width: Math.round(r.width),
    inPlace: cs.transform === 'none' || cs.transform === 'matrix(1, 0, 0, 1, 0, 0)',
  };
}

// Waits until the newest dialog is fully shown and answers its state.
async function shown(page, title) {
  return waitFor(
    async () => {
      const d = await page.evaluate(topDialog);
      return d && d.title === title && d.opacity === 1 && d.inPlace && d.focused ? d : null;
    },
    { what: 'the dialog "' + title + '" shown and focused' },
  ).catch(async (e) => {
    throw new Error(e.message + '; seen: ' + JSON.stringify(await page.evaluate(topDialog)));
  });
}

async function closeAll(page) {
  await page.evaluate(() => document.querySelectorAll('body > .modal-backdrop, body .drawer-backdrop').forEach((b) => b.remove()));
}

// A panel of its own in the main area, the way a session tab's panel is.
async function addPanel(page, id) {
  await page.evaluate((pid) => {
    const p = document.createElement('div');
    p.id = pid;
    p.style.cssText = 'position:fixed;left:280px;top:44px;right:0;height:calc(100vh - 68px);z-index:100;display:flex;flex-direction:column;';
    document.body.appendChild(p);
  }, id);
}

describe('dialogs', () => {
  test('each dialog shows its box on top and takes the focus', async () => {
    const { page, context, errors } = await openPage();
    await addPanel(page, 'panel-dlg-sftp');
    await addPanel(page, 'panel-dlg-vnc');
    await page.evaluate(() => {
      const app = window.tessivaneQuorlApp;
      app.state.addSession({ id: 'dlg-ssh', protocol: 'ssh', state: 'connected', tabName: 'box' });
      window.TessivaneQuorl.VNCViewer.createViewer('dlg-vnc', document.getElementById('panel-dlg-vnc'), { protocol: 'vnc', vnc: {} });
      app.sftp.open('dlg-sftp');
    });
    // Each row: how to open it (page code) and the title it shows.
    const rows = [
      ['New Folder', () => document.querySelector('#panel-dlg-sftp .sftp-toolbar-btn[title="New folder"]').click()],
      ['Rename', () => window.tessivaneQuorlApp.sftp._input({ title: 'Rename', placeholder: 'New name', value: 'a.txt', action: 'Rename' }, () => {})],
      ['Delete File', () => window.tessivaneQuorlApp.sftp._confirm({ title: 'Delete File', message: ['Permanently delete', 'a.txt', '?'], action: 'Delete', danger: true }, () => {})],
      ['Go to Path', () => document.querySelector('#panel-dlg-sftp .sftp-toolbar-btn[title="Go to path"]').click()],
      ['Directory Bookmarks', () => document.querySelector('#panel-dlg-sftp .sftp-toolbar-btn[title="Bookmarks"]').click()],
      ['VNC Password', () => window.TessivaneQuorl.VNCViewer.viewers.get('dlg-vnc').askPassword()],
      ['Quick Connect', () => window.tessivaneQuorlApp.quickConnect()],
      ['Rename Tab', () => window.tessivaneQuorlApp._inputPrompt('Rename Tab', 'Tab name', 'x')],
      ['Direct VNC Connection', () => window.tessivaneQuorlApp.confirmDirectVNCProfile({ displayName: 'v' }, 'connect')],
      ['Settings', () => window.tessivaneQuorlApp.settings.open()],
      ['Credentials Required', () => window.tessivaneQuorlApp.secretPrompt.prompt('Credentials Required', 'Password').catch(() => {})],
      ['Create Master Password', () => window.tessivaneQuorlApp.secretPrompt.promptMasterPassword(true).catch(() => {})],
      ['Unknown Host Key', () => window.tessivaneQuorlApp.secretPrompt.promptHostKeyVerification('h', 'ssh-ed25519', 'SHA256:x')],
      ['SSH Key Manager', () => window.tessivaneQuorlApp.sshKeys.open()],
      ['Import Profiles (Encrypted)', () => window.tessivaneQuorlApp.exportImport.showImportModal()],
      ['Delete Profile', () => window.TessivaneQuorl.confirmDialog('Delete Profile', ['Delete ', { bold: 'x' }, '?'], 'Delete')],
      ['Session Recordings', () => window.tessivaneQuorlApp.recordings.openBrowser()],
      ['Command Library', () => window.tessivaneQuorlApp.snippets.open()],
      ['Trigger Rules', () => window.tessivaneQuorlApp.triggers.open()],
      ['File Drop', () => window.tessivaneQuorlApp.terminals._showDropDialog('dlg-ssh', [new File(['x'], 'x.txt')])],
      ['Port Forwards', () => window.tessivaneQuorlApp.terminals._showPortForwards('dlg-ssh')],
      ['New Connection', () => window.tessivaneQuorlApp.profileEditor.openNew('ssh')],
    ];
    for (const [title, open] of rows) {
      // The keyboard is in a field behind the dialog when it opens.
      await page.focus('#profile-search');
      // Opened without waiting: most dialogs answer only when they close.
      await page.evaluate('void (' + open.toString() + ')()');
      const d = await shown(page, title);
      assert.equal(d.visibility, 'visible', title);
      assert.ok(d.onTop, title + ': the box is under the pointer, not behind something');
      await page.keyboard.type('zq');
      assert.equal(await page.inputValue('#profile-search'), '', title + ': typing reaches the dialog, not the field behind it');
      if (title === 'New Folder' || title === 'VNC Password' || title === 'Delete File') await screenshot(page, 'tq-dialog-' + title.replace(/\W+/g, '-').toLowerCase());
      await closeAll(page);
    }
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('Escape closes the SSH key manager', async () => {
    const { page, context, errors } = await openPage();
    await page.evaluate(() => window.tessivaneQuorlApp.sshKeys.open());
    await shown(page, 'SSH Key Manager');
    await page.keyboard.press('Escape');
    await waitFor(() => page.evaluate(() => !document.querySelector('body > .modal-backdrop')), { what: 'the key manager closed' });
    assert.equal(await page.evaluate(() => window.tessivaneQuorlApp.sshKeys._backdrop), null);
    assert.deepEqual(errors, []);
    await context.close();
  });
});
