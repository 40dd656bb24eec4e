// The launcher's page in a real Chromium under the launcher's real content
// security policy. An init script stands in for the web view's
// window.ipc.postMessage and records what the page posts; events go in
// through window.launcherEvent; the page's clock is Playwright's.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { startServer } from './server.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const pageDir = path.resolve(here, '../../zav-launcher-ui/page');
const outDir = process.env.PAGE_SUITE_OUT || path.join(here, 'out');
const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';
const NOW = Date.UTC(2026, 11, 14, 12, 0, 0);
const WIDE = { width: 1180, height: 760 };
const SMALL = { width: 880, height: 640 };
const TOO_LONG = 'This folder path is too long. Choose a shorter path.';

let browser;
let server;
const violations = [];
const pages = [];

before(async () => {
  fs.mkdirSync(outDir, { recursive: true });
  server = await startServer(pageDir, { websiteOrigin: 'self' });
  browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    // Runs as root in CI; no GPU here.
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
    timeout: 60000,
  });
});

after(async () => {
  if (browser) await browser.close();
  if (server) server.close();
});

function baseState(overrides = {}) {
  const state = {
    installed: false, trusted: true, ready: false, active: null, channel: 'live',
    root: '/home/player/Games/Tarvenholt', default_root: '/home/player/Games/Tarvenholt',
    configured: true, error: null, folder_refusal: null, installation_error: null, installation_unknown: false, versions: [], paused_action: null, busy_action: null,
    play_after_update: false, game_running: false,
    launcher: {
      version: '0.6.0-alpha', build: 8, checking: false, ready: null, required: false,
      unavailable: false, up_to_date: true, restarting: false, error: null,
    },
    tray: true,
    prefs: { close_to_tray: true, start_with_windows: false, background_updates: true, notifications: true, max_kibps: 0 },
    crash_reports: true, crash_reports_available: true,
  };
  const { launcher, prefs, ...rest } = overrides;
  return { ...state, ...rest, launcher: { ...state.launcher, ...launcher }, prefs: { ...state.prefs, ...prefs } };
}

async function openPage({ bridge = true, size = WIDE, motion = 'reduce' } = {}) {
  const context = await browser.newContext({ viewport: size, reducedMotion: motion, locale: 'en-US' });
  const page = await context.newPage();
  page.on('console', (m) => {
    if (/Content[- ]Security[- ]Policy|Refused to/i.test(m.text())) violations.push(m.text());
  });
  page.on('pageerror', (e) => violations.push('page error: ' + e.message));
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__violations.push(e.violatedDirective + ' ' + e.blockedURI);
    });
  });
  if (bridge) {
    await page.addInitScript(() => {
      window.__posted = [];
      window.ipc = { postMessage: (text) => { window.__posted.push(text); } };
    });
  }
  await pauseClockAt(page, NOW);
  await page.goto(server.origin + '/index.html');
  await page.waitForFunction(() => typeof window.launcherEvent === 'function');
  await page.waitForFunction(() => getComputedStyle(document.body).opacity === '1');
  pages.push(page);
  return page;
}

// Paused: the page's time moves only when a test moves it, however slow
// the machine is. The clock starts well before `time` and keeps running until
// the pause, so the step to `time` is forward even when the machine stalls
// between the two calls.
async function pauseClockAt(page, time) {
  await page.clock.install({ time: time - 3600000 });
  await page.clock.pauseAt(time);
}

async function closePage(page) {
  violations.push(...(await page.evaluate(() => window.__violations)));
  await page.context().close();
}

const send = (page, type, payload = {}) =>
  page.evaluate(([t, p]) => window.launcherEvent({ type: t, ...p }), [type, payload]);
const snapshot = (page, overrides) => send(page, 'snapshot', { state: baseState(overrides) });
const posted = (page) => page.evaluate(() => window.__posted.map((t) => JSON.parse(t)));
const postedRaw = (page) => page.evaluate(() => window.__posted.slice());
const clearPosted = (page) => page.evaluate(() => { window.__posted.length = 0; });
const text = (page, id) => page.locator('#' + id).textContent();
const visible = (page, id) => page.locator('#' + id).isVisible();

test('start: connecting state, then one ready message', async () => {
  const page = await openPage();
  assert.equal(await text(page, 'primary-button'), 'Connecting…');
  assert.equal(await page.locator('#primary-button').isDisabled(), true);
  assert.equal(await text(page, 'state-pill'), 'Checking');
  assert.equal(await text(page, 'feed-state'), 'Checking the website for updates…');
  assert.deepEqual(await posted(page), [{ action: 'ready' }]);
  await closePage(page);
});

test('primary button table', async () => {
  const page = await openPage();
  const ready = { installed: true, ready: true, active: 'r1' };
  const rows = [
    { name: 'busy play', s: { ...ready, busy_action: 'play' }, label: 'Launching game…' },
    { name: 'busy update for play', s: { busy_action: 'update', play_after_update: true }, label: 'Checking for updates…' },
    { name: 'busy repair', s: { busy_action: 'repair' }, label: 'Repairing files…' },
    { name: 'busy unknown', s: { busy_action: 'browse_folder' }, label: 'Working…' },
    { name: 'game running', s: { ...ready, game_running: true }, label: 'Tarvenholt is running' },
    { name: 'no root', s: { root: '' }, label: 'Choose install folder', settings: true },
    { name: 'no root, unconfigured', s: { root: '', default_root: null, configured: false }, label: 'Launcher setup required' },
    { name: 'other configuration', s: { installed: true, trusted: false }, label: 'Choose another folder', settings: true },
    { name: 'untrusted, unconfigured', s: { installed: true, trusted: false, configured: false }, label: 'Launcher setup required' },
    { name: 'paused install', s: { paused_action: 'install' }, label: 'Resume installation', action: 'install' },
    { name: 'paused update', s: { ...ready, paused_action: 'update' }, label: 'Resume update', action: 'update' },
    { name: 'ready', s: ready, label: 'Play Tarvenholt', action: 'play' },
    { name: 'unconfigured', s: { configured: false }, label: 'Launcher setup required' },
    { name: 'not installed', s: {}, label: 'Install Tarvenholt', action: 'install' },
    { name: 'needs repair', s: { installed: true, active: 'r1' }, label: 'Repair client', action: 'repair' },
    { name: 'incomplete', s: { installed: true }, label: 'Resume installation', action: 'update' },
  ];
  for (const row of rows) {
    await snapshot(page, row.s);
    const button = page.locator('#primary-button');
    assert.equal(await button.textContent(), row.label, row.name);
    assert.equal(await button.isDisabled(), !(row.action || row.settings), row.name);
    if (!row.action && !row.settings) continue;
    await clearPosted(page);
    await button.click();
    if (row.action) {
      assert.deepEqual(await posted(page), [{ action: row.action }], row.name);
      assert.equal(await button.isDisabled(), true, row.name + ': busy after the click');
    } else {
      assert.equal(await page.locator('#settings-dialog').evaluate((d) => d.open), true, row.name);
      assert.deepEqual(await posted(page), [{ action: 'settings' }], row.name);
      await page.locator('#settings-close').click();
    }
  }
  await closePage(page);
});

test('client card pill table', async () => {
  const page = await openPage();
  const rows = [
    { s: { busy_action: 'install' }, pill: 'Working', cls: 'warn', title: 'Installing client' },
    { s: { paused_action: 'install' }, pill: 'Paused', cls: 'warn', title: 'Transfer paused' },
    { s: { installed: true, trusted: false, error: 'installation trust does not match' }, pill: 'Needs attention', cls: 'bad', title: 'Different installation' },
    { s: { installed: true, trusted: false, configured: false }, pill: 'Needs attention', cls: 'warn', title: 'Launcher setup required' },
    { s: { installed: true, ready: true, active: 'r1', game_running: true }, pill: 'Running', cls: 'good', title: 'Tarvenholt is running' },
    { s: { installed: true, ready: true, active: 'r1' }, pill: 'Ready', cls: 'good', title: 'Ready to play' },
    { s: { installed: true, ready: true, active: 'r1', trusted: false }, pill: 'Needs attention', cls: 'warn', title: 'Different installation' },
    { s: { installed: true, active: 'r1' }, pill: 'Needs repair', cls: 'warn', title: 'Client needs repair' },
    { s: { installed: true }, pill: 'Incomplete', cls: 'warn', title: 'Installation incomplete' },
    { s: { configured: false }, pill: 'Setup required', cls: 'warn', title: 'Launcher setup required' },
    { s: { configured: false, error: 'No distribution configured. distribution.json: not found' }, pill: 'Setup required', cls: 'bad', title: 'Launcher setup required' },
    // Without a distribution there is no folder: the card still says why.
    { s: { configured: false, root: '', default_root: null, error: 'No distribution configured. distribution.json: not found' }, pill: 'Setup required', cls: 'bad', title: 'Launcher setup required' },
    { s: {}, pill: 'Not installed', cls: 'warn', title: 'Your journey begins here' },
    { s: { error: 'network unreachable' }, pill: 'Not installed', cls: 'bad', title: 'Your journey begins here' },
  ];
  for (const row of rows) {
    await snapshot(page, row.s);
    const name = JSON.stringify(row.s);
    assert.equal(await text(page, 'state-pill'), row.pill, name);
    assert.equal(await text(page, 'client-title'), row.title, name);
    const classes = await page.locator('#state-pill').getAttribute('class');
    assert.equal(classes, 'pill ' + row.cls, name);
  }
  // The installed version and the folder.
  await snapshot(page, { installed: true, ready: true, active: '2026.12.1' });
  assert.equal(await text(page, 'installed-version'), '2026.12.1');
  assert.equal(await text(page, 'install-path'), '/home/player/Games/Tarvenholt');
  assert.equal(await text(page, 'change-folder-button'), 'Change');
  await snapshot(page, { root: '' });
  assert.equal(await text(page, 'install-path'), 'Not set');
  assert.equal(await text(page, 'change-folder-button'), 'Choose');

  // A focused control that goes away hands focus to the primary button, or
  // to Settings while the primary button is disabled.
  const focused = () => page.evaluate(() => document.activeElement.id);
  await snapshot(page, { installed: true, active: 'r1' });
  await page.locator('#repair-button').focus();
  await snapshot(page, {});
  assert.equal(await focused(), 'primary-button');
  await snapshot(page, { installed: true, active: 'r1' });
  await page.locator('#update-button').focus();
  await snapshot(page, { installed: true, active: 'r1', busy_action: 'status' });
  assert.equal(await focused(), 'settings-button');
  await closePage(page);
});

test('action dock', async () => {
  const page = await openPage();
  const dock = async () => ({
    label: await text(page, 'operation-label'),
    percent: await text(page, 'progress-percent'),
    detail: await text(page, 'progress-detail'),
    speed: await text(page, 'progress-speed'),
    value: await page.locator('#progress-track').getAttribute('aria-valuenow'),
    indeterminate: (await page.locator('#progress-track').getAttribute('class')).includes('indeterminate'),
  });
  const MiB = 1048576;

  // Busy without a total: an indeterminate bar and no percent.
  await snapshot(page, { busy_action: 'install' });
  await send(page, 'progress', { phase: 'download', bytes: 0, total_bytes: 0, files: 0, total_files: 0, rate_mib_s: 0 });
  assert.deepEqual(await dock(), {
    label: 'Downloading changed files', percent: '', detail: 'Preparing files…', speed: '', value: null, indeterminate: true,
  });

  // Copy phase: the file count alone.
  await send(page, 'progress', { phase: 'copy', bytes: 5 * MiB, total_bytes: 20 * MiB, files: 50, total_files: 200, rate_mib_s: 0 });
  const copy = await dock();
  assert.equal(copy.label, 'Reusing unchanged files');
  assert.equal(copy.detail, '50 of 200 files');
  assert.equal(copy.percent, '25%');

  // Byte formats and the time left.
  const formats = [
    { bytes: 1023, total: 1536, detail: '1023 B of 1.50 KiB · 1 of 2 files' },
    { bytes: 10 * MiB, total: 40 * MiB, detail: '10.0 MiB of 40.0 MiB · 1 of 2 files' },
    { bytes: 3 * MiB, total: 10 * MiB, detail: '3.00 MiB of 10.0 MiB · 1 of 2 files' },
    { bytes: 5 * 1024 * MiB, total: 2 * 1024 * 1024 * MiB, detail: '5.00 GiB of 2.00 TiB · 1 of 2 files' },
  ];
  for (const f of formats) {
    await send(page, 'progress', { phase: 'download', bytes: f.bytes, total_bytes: f.total, files: 1, total_files: 2, rate_mib_s: 2.5 });
    assert.equal((await dock()).detail, f.detail);
  }
  await send(page, 'progress', { phase: 'download', bytes: 3 * MiB, total_bytes: 10 * MiB, files: 1, total_files: 4, rate_mib_s: 2.5 });
  assert.equal((await dock()).speed, '2.5 MiB/s · ~1 min left');
  await send(page, 'progress', { phase: 'download', bytes: 0, total_bytes: 400 * MiB, files: 0, total_files: 4, rate_mib_s: 2 });
  assert.equal((await dock()).speed, '2.0 MiB/s · ~4 min left');
  await send(page, 'progress', { phase: 'verify_release-files', bytes: -5, total_bytes: 'x', files: 1.4, total_files: 3.6, rate_mib_s: NaN });
  assert.deepEqual(await dock(), {
    label: 'Verify release files', percent: '', detail: '1 of 4 files', speed: '', value: null, indeterminate: true,
  });

  // A status run never shows transfer numbers.
  await snapshot(page, { installed: true, ready: true, active: 'r1', busy_action: 'status' });
  await send(page, 'progress', { phase: 'download', bytes: MiB, total_bytes: 2 * MiB, files: 1, total_files: 2, rate_mib_s: 1 });
  assert.deepEqual(await dock(), {
    label: 'Checking local status', percent: '', detail: 'Preparing the operation…', speed: '', value: null, indeterminate: true,
  });

  // A paused update keeps its percent.
  await snapshot(page, { installed: true, ready: true, active: 'r1', busy_action: 'update' });
  await send(page, 'progress', { phase: 'download', bytes: 4 * MiB, total_bytes: 10 * MiB, files: 2, total_files: 5, rate_mib_s: 3.2 });
  assert.equal((await dock()).percent, '40%');
  await send(page, 'paused', { action: 'update' });
  const pausedDock = {
    label: 'Transfer paused', percent: '40%', detail: '4.00 MiB of 10.0 MiB · 2 of 5 files', speed: 'Paused', value: '40', indeterminate: false,
  };
  // The status run that follows the pause keeps the paused figures on show.
  await snapshot(page, { installed: true, ready: true, active: 'r1', paused_action: 'update', busy_action: 'status' });
  assert.deepEqual(await dock(), pausedDock);
  await snapshot(page, { installed: true, ready: true, active: 'r1', paused_action: 'update' });
  assert.deepEqual(await dock(), pausedDock);
  // So does a rescan while paused.
  await page.locator('#check-button').click();
  assert.deepEqual(await dock(), pausedDock);
  await snapshot(page, { installed: true, ready: true, active: 'r1', paused_action: 'update', busy_action: 'status' });
  assert.deepEqual(await dock(), pausedDock);
  await snapshot(page, { installed: true, ready: true, active: 'r1', paused_action: 'update' });
  assert.deepEqual(await dock(), pausedDock);
  assert.equal(await text(page, 'primary-button'), 'Resume update');
  assert.equal(await text(page, 'state-pill'), 'Paused');

  // Pause is offered only while install or update runs, and once.
  await snapshot(page, { busy_action: 'install' });
  assert.equal(await visible(page, 'pause-button'), true);
  await clearPosted(page);
  await page.locator('#pause-button').focus();
  await page.locator('#pause-button').click();
  assert.deepEqual(await posted(page), [{ action: 'pause' }]);
  // Awaiting the pause: Pause stays, disabled and focused; the running
  // action's texts stay; a second click posts nothing.
  assert.equal(await visible(page, 'pause-button'), true);
  assert.equal(await page.locator('#pause-button').getAttribute('aria-disabled'), 'true');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'pause-button');
  assert.equal(await text(page, 'client-title'), 'Installing client');
  assert.equal(await text(page, 'primary-button'), 'Installing client…');
  await page.locator('#pause-button').click({ force: true });
  assert.deepEqual(await posted(page), [{ action: 'pause' }]);
  await send(page, 'paused', { action: 'install' });
  assert.equal(await page.locator('#pause-button').getAttribute('aria-disabled'), 'false');
  await snapshot(page, { busy_action: 'repair' });
  assert.equal(await visible(page, 'pause-button'), false);

  // Without progress: the table of resting states.
  const resting = [
    [{ busy_action: 'play', installed: true, ready: true, active: 'r1' }, 'Launching game', 'Waiting for the game to start. This may take up to a minute.'],
    [{ busy_action: 'update', play_after_update: true }, 'Checking for updates', 'The game starts once it is on the latest version.'],
    [{ root: '' }, 'Choose an installation folder', 'Your game files stay in the folder you select.'],
    [{ root: '', default_root: null, configured: false }, 'Launcher setup required', 'This package needs its publisher configuration before installation.'],
    [{ installed: true, ready: true, active: 'r1' }, 'Client ready', 'Local game files are ready to launch.'],
    [{ installed: true, ready: true, active: 'r1', game_running: true }, 'Tarvenholt is running', 'Only one game can run at a time. Play is available again once it is closed.'],
    [{}, 'Ready to install', 'Installs to /home/player/Games/Tarvenholt'],
  ];
  for (const [s, label, detail] of resting) {
    await send(page, 'result', { action: 'install', exit: 0, fields: {} });
    await snapshot(page, s);
    const d = await dock();
    assert.equal(d.label, label, JSON.stringify(s));
    assert.equal(d.detail, detail, JSON.stringify(s));
  }
  // While the game runs, the dock names what the card names.
  await snapshot(page, { installed: true, ready: true, active: 'r1', game_running: true });
  assert.equal(await text(page, 'client-title'), 'Tarvenholt is running');
  assert.equal(await text(page, 'client-description'), 'Only one game can run at a time. Play is available again once it is closed.');
  await closePage(page);
});

test('a refusal no retry mends shows the worker\'s reason and offers Settings', async () => {
  const page = await openPage();
  const failure = async () => ({
    title: await text(page, 'failure-title'),
    message: await text(page, 'failure-message'),
    retry: (await visible(page, 'retry-button')) ? await text(page, 'retry-button') : null,
  });
  const tooLong = 'install folder is too long: 223 characters, the game supports at most 153 (the game\'s longest file path must fit its 256-character buffers); choose a shorter folder such as C:\\Games\\Tarvenholt';
  const rows = [
    { action: 'install', exit: 5, fields: { class: 'unsupported', command: 'install', exit: 5, message: tooLong }, title: 'Installing client could not finish', message: tooLong },
    { action: 'update', exit: 2, play: true, fields: { class: 'usage', message: 'installation trust does not match' }, title: 'Checking for updates could not finish', message: 'installation trust does not match' },
  ];
  for (const row of rows) {
    await snapshot(page, { installed: row.action !== 'install', active: row.action === 'install' ? null : 'r1', play_after_update: row.play === true });
    await send(page, 'result', { action: row.action, exit: row.exit, fields: row.fields, play: row.play === true });
    assert.deepEqual(await failure(), { title: row.title, message: row.message, retry: 'Open Settings' }, row.action);
    assert.equal(await text(page, 'failure-technical'), JSON.stringify(row.fields, null, 2));
    await clearPosted(page);
    await page.locator('#retry-button').click();
    assert.equal(await page.locator('#settings-dialog').evaluate((d) => d.open), true, row.action);
    assert.deepEqual(await posted(page), [{ action: 'settings' }], 'no run is tried again');
    await page.keyboard.press('Escape');
  }
  // A class a retry may mend keeps Try again.
  await snapshot(page, {});
  await send(page, 'result', { action: 'install', exit: 4, fields: { class: 'network', message: 'channel fetch failed' } });
  assert.deepEqual(await failure(), {
    title: 'Installing client could not finish',
    message: 'The action did not finish. Check the details, then try again.', retry: 'Try again',
  });
  await closePage(page);
});

test('until the folder or the release changes or a rescan looks again, a refusal no retry mends makes Open Settings the primary action', async () => {
  const page = await openPage();
  const tooLong = 'install folder is too long: 223 characters, the game supports at most 153';
  const refused = { class: 'unsupported', command: 'install', exit: 3, message: tooLong };
  const rows = [
    { name: 'install', s: {}, before: 'Install Tarvenholt' },
    { name: 'paused install', s: { paused_action: 'install' }, before: 'Resume installation' },
    { name: 'incomplete', s: { installed: true }, before: 'Resume installation', action: 'update' },
  ];
  for (const row of rows) {
    await snapshot(page, row.s);
    assert.equal(await text(page, 'primary-button'), row.before, row.name);
    await send(page, 'result', { action: row.action || 'install', exit: 3, fields: { ...refused, class: row.name === 'incomplete' ? 'usage' : 'unsupported' } });
    // The status refresh after the run, then a rescan of the same folder.
    await snapshot(page, { ...row.s, busy_action: 'status', error: tooLong });
    await snapshot(page, { ...row.s, error: tooLong });
    assert.equal(await text(page, 'primary-button'), 'Open Settings', row.name);
    // A rescan looks again: what the launcher still finds in the folder's
    // way keeps Open Settings, in its own words.
    await clearPosted(page);
    await page.locator('#check-button').click();
    await snapshot(page, { ...row.s, error: tooLong, folder_refusal: tooLong });
    assert.equal(await text(page, 'primary-button'), 'Open Settings', row.name + ' after a rescan');
    assert.equal(await visible(page, 'failure'), true, row.name);
    assert.equal(await text(page, 'failure-message'), tooLong, row.name);
    assert.equal(await text(page, 'retry-button'), 'Open Settings', row.name);
    assert.deepEqual(await posted(page), [{ action: 'status' }]);
    // It opens Settings with the folder field to type into; no run.
    await clearPosted(page);
    await page.locator('#primary-button').click();
    assert.equal(await page.locator('#settings-dialog').evaluate((d) => d.open), true, row.name);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'root-input', row.name);
    assert.deepEqual(await posted(page), [{ action: 'settings' }]);
    await page.keyboard.press('Escape');
    // Another folder: the card's own action again.
    await send(page, 'result', { action: 'save_settings', exit: 0, fields: {} });
    await snapshot(page, { ...row.s, root: '/home/player/Games/Other' });
    assert.equal(await text(page, 'primary-button'), row.before, row.name + ' in another folder');
  }
  // The player cleared what stood in the way: the rescan's snapshot has no
  // refusal, and the card's action is back.
  await send(page, 'result', { action: 'install', exit: 2, fields: { class: 'usage', message: 'holds notes.txt' } });
  assert.equal(await text(page, 'primary-button'), 'Open Settings');
  await page.locator('#check-button').click();
  await snapshot(page, { error: 'state.json is missing in a non-empty root; only install --reset recovers it' });
  assert.equal(await text(page, 'primary-button'), 'Install Tarvenholt');
  // A launcher started again finds the refusal in the folder: Open Settings
  // and the reason, before anything is pressed.
  await snapshot(page, { folder_refusal: 'holds notes.txt' });
  assert.equal(await text(page, 'primary-button'), 'Open Settings');
  assert.equal(await text(page, 'failure-message'), 'holds notes.txt');
  // Nothing was pressed: the title is about the folder.
  assert.equal(await text(page, 'failure-title'), 'The installation folder cannot be used');
  assert.equal(await visible(page, 'check-button'), true);
  // Another release after an update refused for good: Repair again.
  await snapshot(page, { installed: true, active: 'r1' });
  await send(page, 'result', { action: 'update', exit: 2, fields: { class: 'usage', message: 'release paths exceed the limit' } });
  await snapshot(page, { installed: true, active: 'r1' });
  assert.equal(await text(page, 'primary-button'), 'Open Settings');
  await snapshot(page, { installed: true, active: 'r2' });
  assert.equal(await text(page, 'primary-button'), 'Repair client');
  assert.equal(await visible(page, 'failure'), false);
  // A failure a retry may mend leaves the card's action.
  await snapshot(page, {});
  await send(page, 'result', { action: 'install', exit: 4, fields: { class: 'network', message: 'channel fetch failed' } });
  assert.equal(await text(page, 'primary-button'), 'Install Tarvenholt');
  await closePage(page);
});

test('an installation that status finds at fault shows its release, the error and its remedy, and a rescan', async () => {
  const page = await openPage();
  const fault = '/home/player/Games/Tarvenholt/userdata is a file, not the folder the game needs there; move it elsewhere';
  await snapshot(page, { installed: true, active: 'demo-1.0', error: fault, installation_error: fault, versions: [{ id: 'demo-1.0', status: 'good' }] });
  assert.equal(await text(page, 'installed-version'), 'demo-1.0');
  assert.equal(await text(page, 'state-pill'), 'Needs attention');
  assert.equal(await text(page, 'client-title'), 'Installation needs attention');
  assert.equal(await text(page, 'failure-title'), 'The installation needs attention');
  assert.equal(await text(page, 'failure-message'), fault);
  assert.equal(await text(page, 'retry-button'), 'Rescan');
  assert.equal(await text(page, 'primary-button'), 'Rescan');
  assert.equal(await visible(page, 'check-button'), true);
  await clearPosted(page);
  await page.locator('#retry-button').click();
  assert.deepEqual(await posted(page), [{ action: 'status' }]);
  await snapshot(page, { installed: true, active: 'demo-1.0', busy_action: 'status', error: fault, installation_error: fault });
  assert.equal(await text(page, 'primary-button'), 'Checking local status…');
  // Mended: the status run finds the installation in order.
  await snapshot(page, { installed: true, ready: true, active: 'demo-1.0', versions: [{ id: 'demo-1.0', status: 'good' }] });
  assert.equal(await text(page, 'primary-button'), 'Play Tarvenholt');
  assert.equal(await visible(page, 'failure'), false);
  await closePage(page);
});

test('until the launcher knows the installation, the page gives no verdict on it', async () => {
  const page = await openPage();
  const card = async () => ({
    pill: await text(page, 'state-pill'),
    title: await text(page, 'client-title'),
    version: await text(page, 'installed-version'),
    primary: await text(page, 'primary-button'),
    label: await text(page, 'operation-label'),
    failure: await visible(page, 'failure'),
    steps: await visible(page, 'empty-steps'),
  });
  const checking = { pill: 'Checking', title: 'Checking local files', version: 'Checking…', failure: false, steps: false };
  const fault = '/home/player/Games/Tarvenholt/userdata is a file, not the folder the game needs there; move it elsewhere';
  await send(page, 'feed', { cards: [], loading: false });
  // Before the first snapshot, and while the first status runs.
  assert.deepEqual(await card(), { ...checking, primary: 'Connecting…', label: 'Connecting to local launcher' });
  await snapshot(page, { busy_action: 'status', installation_unknown: true });
  assert.deepEqual(await card(), {
    ...checking, pill: 'Working', title: 'Checking local status', primary: 'Checking local status…', label: 'Checking local status',
  });
  // Status failed and the folder's check has not answered: still no verdict.
  await snapshot(page, { error: fault, installation_unknown: true });
  assert.deepEqual(await card(), { ...checking, primary: 'Checking local status…', label: 'Checking local files' });
  assert.equal(await page.locator('#primary-button').isDisabled(), true);
  assert.equal(await page.locator('#state-pill').getAttribute('class'), 'pill warn');
  // The check's answer: the installation at fault, with its release.
  await snapshot(page, { installed: true, active: 'demo-1.0', error: fault, installation_error: fault });
  assert.deepEqual(await card(), {
    pill: 'Needs attention', title: 'Installation needs attention', version: 'demo-1.0', primary: 'Rescan',
    label: 'Installation needs attention', failure: true, steps: false,
  });
  // A folder found empty is a verdict of its own.
  await snapshot(page, {});
  assert.equal(await text(page, 'installed-version'), 'Not installed');
  assert.equal(await text(page, 'primary-button'), 'Install Tarvenholt');
  assert.equal(await visible(page, 'empty-steps'), true);
  await closePage(page);
});

test('the progress bar eases forward only, never into a resting state', async () => {
  const page = await openPage({ motion: 'no-preference' });
  // The fill's width and its width transitions right after an event, before
  // any frame could ease it; the bar as drawn before the event is its start.
  const after = (type, payload) => page.evaluate(([t, p]) => {
    const fill = document.getElementById('progress-fill');
    getComputedStyle(fill).width;
    window.launcherEvent({ type: t, ...p });
    return {
      width: fill.style.width,
      shown: getComputedStyle(fill).width,
      easing: document.getAnimations().filter((a) => a.transitionProperty === 'width').length,
    };
  }, [type, payload]);
  const ready = baseState({ installed: true, ready: true, active: 'r1' });
  const swept = () => page.waitForFunction(() => document.getAnimations().every((a) => a.transitionProperty !== 'width'));
  await snapshot(page, { installed: true, ready: true, active: 'r1', busy_action: 'status' });
  await swept();
  assert.deepEqual(await after('snapshot', { state: ready }), { width: '0%', shown: '0px', easing: 0 });
  await snapshot(page, { busy_action: 'update' });
  await swept();
  assert.equal((await after('progress', { phase: 'download', bytes: 1, total_bytes: 10 })).easing, 0);
  assert.equal((await after('progress', { phase: 'download', bytes: 6, total_bytes: 10 })).easing, 1);
  // Ended while still easing forward: the rest is taken at once.
  assert.deepEqual(await after('snapshot', { state: ready }), { width: '0%', shown: '0px', easing: 0 });
  await closePage(page);
});

test('a Save stays pending until its own answer, whatever other run ends meanwhile', async () => {
  const page = await openPage();
  await snapshot(page, {});
  await page.locator('#settings-button').click();
  await page.locator('#root-input').fill('/mnt/games/Tarvenholt');
  await clearPosted(page);
  await page.locator('#settings-save').click();
  assert.deepEqual(await posted(page), [{ action: 'save_settings', root: '/mnt/games/Tarvenholt' }]);
  const pending = async () => ({
    save: await text(page, 'settings-save'),
    cancel: await page.locator('#settings-cancel').isDisabled(),
    open: await page.locator('#settings-dialog').evaluate((d) => d.open),
  });
  const saving = { save: 'Saving…', cancel: true, open: true };
  // The tray's Play meanwhile: its update run and the status run after it
  // end, one failing.
  await snapshot(page, { busy_action: 'update', play_after_update: true });
  await send(page, 'result', { action: 'update', exit: 2, play: true, fields: { class: 'usage', message: '/home/player/Games/Tarvenholt is not installed; run install' } });
  assert.deepEqual(await pending(), saving);
  await snapshot(page, { busy_action: 'status' });
  await send(page, 'paused', { action: 'update' });
  await snapshot(page, {});
  assert.deepEqual(await pending(), saving);
  await page.keyboard.press('Escape');
  assert.deepEqual(await pending(), saving);
  // The Save's own answer ends it.
  await send(page, 'result', { action: 'save_settings', exit: 1, fields: { message: 'wait for the current operation to finish' } });
  assert.deepEqual(await pending(), { save: 'Save folder', cancel: false, open: true });
  assert.equal(await text(page, 'settings-error'), 'wait for the current operation to finish');
  await closePage(page);
});

test('a folder whose installation lost its records offers Reset installation, confirmed first', async () => {
  const page = await openPage();
  const root = '/home/player/Games/Tarvenholt';
  const lost = root + ' is not empty and has no state.json; only install --reset recovers it';
  await snapshot(page, { error: root + '/state.json is missing in a non-empty root; only install --reset recovers it' });
  await send(page, 'result', { action: 'install', exit: 3, fields: { class: 'state-corrupt', command: 'install', exit: 3, message: lost } });
  assert.equal(await text(page, 'failure-title'), 'Installing client could not finish');
  assert.equal(await text(page, 'failure-message'), 'This folder holds an installation whose records are lost. Reset the installation to install the game again; your userdata folder is kept.');
  assert.equal(await text(page, 'retry-button'), 'Reset installation');
  assert.equal(await text(page, 'failure-technical'), JSON.stringify({ class: 'state-corrupt', command: 'install', exit: 3, message: lost }, null, 2));

  // The confirmation says what goes and what stays; Cancel runs nothing.
  await clearPosted(page);
  await page.locator('#retry-button').click();
  assert.equal(await page.locator('#reset-dialog').evaluate((d) => d.open), true);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'reset-cancel');
  assert.equal(await text(page, 'reset-removes'), 'The launcher removes the installed game releases from ' + root + ', with its downloads and records there, and then installs the game again.');
  assert.equal(await text(page, 'reset-keeps'), 'Your userdata folder is kept, and so is anything else in the folder that the launcher did not make.');
  await page.screenshot({ path: path.join(outDir, 'reset-confirmation.png') });
  await page.locator('#reset-cancel').click();
  assert.equal(await page.locator('#reset-dialog').evaluate((d) => d.open), false);
  await page.locator('#retry-button').click();
  await page.keyboard.press('Escape');
  assert.deepEqual(await posted(page), []);

  // Confirmed: one install with reset, shown as an install.
  await page.locator('#retry-button').click();
  await page.locator('#reset-confirm').click();
  assert.deepEqual(await posted(page), [{ action: 'install', reset: true }]);
  assert.equal(await page.locator('#reset-dialog').evaluate((d) => d.open), false);
  assert.equal(await text(page, 'primary-button'), 'Installing client…');
  await snapshot(page, { busy_action: 'install' });
  assert.equal(await visible(page, 'failure'), false);

  // Only that class with that remedy: other texts of the class, and the
  // same text from another action or class, keep their own box.
  const others = [
    { action: 'install', fields: { class: 'state-corrupt', message: 'state.json: inconsistent document' } },
    { action: 'install', fields: { class: 'usage', message: lost } },
    { action: 'update', fields: { class: 'state-corrupt', message: lost } },
  ];
  for (const other of others) {
    await snapshot(page, {});
    await send(page, 'result', { action: other.action, exit: 3, fields: other.fields });
    assert.notEqual(await text(page, 'retry-button'), 'Reset installation', JSON.stringify(other));
  }
  await closePage(page);
});

test('Open Settings and Change take the keyboard to the folder field; the Settings button does not', async () => {
  const page = await openPage();
  await snapshot(page, {});
  await send(page, 'result', { action: 'install', exit: 3, fields: { class: 'unsupported', message: 'install folder is too long' } });
  for (const id of ['retry-button', 'change-folder-button', 'settings-button']) {
    await page.locator('#' + id).click();
    const focused = await page.evaluate(() => document.activeElement.id);
    assert.equal(focused, id === 'settings-button' ? 'settings-close' : 'root-input', id);
    await page.keyboard.press('Escape');
  }
  await closePage(page);
});

test('while the game runs, Update and Repair stay disabled', async () => {
  const page = await openPage();
  await snapshot(page, { installed: true, ready: true, active: 'r1', game_running: true });
  assert.equal(await page.locator('#update-button').isDisabled(), true);
  assert.equal(await page.locator('#repair-button').isDisabled(), true);
  await snapshot(page, { installed: true, ready: true, active: 'r1' });
  assert.equal(await page.locator('#update-button').isDisabled(), false);
  await closePage(page);
});

test('a run the launcher starts by itself shows only its own progress and no earlier failure', async () => {
  const page = await openPage();
  const MiB = 1048576;
  const ready = { installed: true, ready: true, active: 'r1' };
  const dock = async () => [await text(page, 'operation-label'), await text(page, 'progress-detail'), await text(page, 'progress-percent')];
  const updating = ['Updating client', 'Preparing the operation…', ''];

  // Play, the status refresh after it, then the background update.
  await snapshot(page, ready);
  await page.locator('#primary-button').click();
  await snapshot(page, { ...ready, busy_action: 'play' });
  await send(page, 'progress', { phase: 'launch', release: 'r1', pid: 4242 });
  await send(page, 'result', { action: 'play', exit: 0, fields: { command: 'play', exit: 0, outcome: 'started' } });
  await snapshot(page, { ...ready, busy_action: 'status' });
  await snapshot(page, ready);
  await snapshot(page, { ...ready, busy_action: 'update' });
  assert.deepEqual(await dock(), updating, 'the play run\'s launch step is not the update\'s');
  await send(page, 'progress', { phase: 'check', release: 'r1' });
  assert.deepEqual(await dock(), ['Check', 'Preparing files…', '']);

  // The background update fails part way; its failure stays through the
  // status refresh after it.
  await send(page, 'progress', { phase: 'download', bytes: 41 * MiB, total_bytes: 100 * MiB, files: 4, total_files: 10, rate_mib_s: 2 });
  assert.equal((await dock())[2], '41%');
  await send(page, 'result', { action: 'update', exit: 4, fields: { class: 'network', message: 'release host unreachable' }, play: false });
  await snapshot(page, { ...ready, busy_action: 'status', error: 'release host unreachable' });
  assert.equal(await visible(page, 'failure'), true);
  assert.equal(await text(page, 'failure-title'), 'Updating client could not finish');
  await snapshot(page, { ...ready, error: 'release host unreachable' });
  assert.equal(await visible(page, 'failure'), true);

  // The next one starts clean: no failure, no figures of the failed run.
  await snapshot(page, { ...ready, busy_action: 'update' });
  assert.equal(await visible(page, 'failure'), false);
  assert.equal(await text(page, 'state-pill'), 'Working');
  assert.deepEqual(await dock(), updating);
  await send(page, 'progress', { phase: 'download', bytes: 46 * MiB, total_bytes: 100 * MiB, files: 5, total_files: 10, rate_mib_s: 2 });
  assert.equal((await dock())[2], '46%');
  await closePage(page);
});

test('Tab and Shift+Tab stay inside an open dialog', async () => {
  const page = await openPage();
  await snapshot(page, {});
  const focused = () => page.evaluate(() => document.activeElement && document.activeElement.id);
  await page.locator('#settings-button').click();
  await page.locator('#settings-close').focus();
  await page.keyboard.press('Shift+Tab');
  assert.equal(await focused(), 'settings-save');
  await page.keyboard.press('Tab');
  assert.equal(await focused(), 'settings-close');
  await page.keyboard.press('Tab');
  assert.equal(await focused(), 'root-input');
  await page.keyboard.press('Shift+Tab');
  assert.equal(await focused(), 'settings-close');
  await page.locator('#settings-cancel').click();

  await page.locator('#help-button').click();
  await page.locator('#help-close').focus();
  await page.keyboard.press('Shift+Tab');
  assert.equal(await page.evaluate(() => document.activeElement.tagName), 'SUMMARY');
  await page.keyboard.press('Tab');
  assert.equal(await focused(), 'help-close');
  await closePage(page);
});

test('failure box', async () => {
  const page = await openPage();
  const failure = async () => ({
    shown: await visible(page, 'failure'),
    title: await text(page, 'failure-title'),
    message: await text(page, 'failure-message'),
    retry: (await visible(page, 'retry-button')) ? await text(page, 'retry-button') : null,
  });

  // Exit 8 while the newer launcher is ready: restart it.
  await snapshot(page, { installed: true, ready: true, active: 'r1', launcher: { ready: { seq: 9, version: '0.7.0' } } });
  await send(page, 'result', { action: 'update', exit: 8, fields: { class: 'incompatible', message: 'release needs launcher 9' }, play: false });
  assert.deepEqual(await failure(), {
    shown: true, title: 'Launcher update required',
    message: 'This game update needs the newer launcher, which is ready. Restart the launcher to continue.',
    retry: 'Restart launcher',
  });
  assert.equal(await visible(page, 'launcher-update-button'), true);
  await clearPosted(page);
  await page.locator('#retry-button').click();
  assert.deepEqual(await posted(page), [{ action: 'restart_launcher' }]);
  assert.equal(await text(page, 'launcher-update-button'), 'Restarting launcher…');

  // Exit 8 while the launcher is still being fetched: no button.
  await snapshot(page, { installed: true, ready: true, active: 'r1', launcher: { checking: true } });
  await send(page, 'result', { action: 'install', exit: 8, fields: { message: 'x' } });
  assert.deepEqual(await failure(), {
    shown: true, title: 'Launcher update required',
    message: 'This game update needs a newer launcher. Downloading it now…', retry: null,
  });

  // An update run for Play that failed.
  await snapshot(page, { installed: true, ready: true, active: 'r1' });
  await send(page, 'result', { action: 'update', exit: 4, fields: { class: 'network', message: 'channel fetch failed' }, play: true });
  assert.deepEqual(await failure(), {
    shown: true, title: 'Could not check for game updates',
    message: 'Tarvenholt needs the latest version to play. Check your connection, then try again.', retry: 'Try again',
  });
  await clearPosted(page);
  await page.locator('#retry-button').click();
  assert.deepEqual(await posted(page), [{ action: 'play' }]);
  assert.equal(await visible(page, 'failure'), false, 'a new run clears the failure');

  // The game failed its launch check.
  await snapshot(page, { installed: true, ready: true, active: 'r1' });
  await send(page, 'result', { action: 'play', exit: 9, fields: { class: 'bad-release', message: 'client exited during the launch check' }, play: false });
  assert.deepEqual(await failure(), {
    shown: true, title: 'Launching game could not finish',
    message: 'The game did not start. Check the details, then try Play again.', retry: 'Try again',
  });
  // A ready installation keeps its good colour beside the failure.
  assert.equal(await page.locator('#state-pill').getAttribute('class'), 'pill good');
  await snapshot(page, { installed: true, active: 'r1' });
  assert.equal(await page.locator('#state-pill').getAttribute('class'), 'pill bad');

  // Texts from outside are text, and the technical text is cut to 6000.
  const markup = '<img src="x" data-x="1"><b>bold</b>' + 'é'.repeat(7000);
  await send(page, 'result', { action: 'repair', exit: 3, fields: { message: markup } });
  assert.equal(await text(page, 'failure-title'), 'Repairing files could not finish');
  const technical = await text(page, 'failure-technical');
  assert.equal(technical.length, 6000);
  assert.ok(technical.startsWith('{\n  "message": "<img src=\\"x\\" data-x=\\"1\\"><b>bold</b>'));
  assert.equal(await page.locator('#failure img, #failure b').count(), 0);
  assert.equal(await text(page, 'help-technical'), technical);

  // No fields: the exit code.
  await send(page, 'result', { action: 'status', exit: 1 });
  assert.equal(await text(page, 'failure-technical'), 'Exit code: 1');

  // The launcher's own error, shown with a root; a mismatching folder.
  await send(page, 'result', { action: 'status', exit: 0, fields: {} });
  await snapshot(page, { installed: true, trusted: false, error: 'installation trust does not match <this> launcher' });
  assert.deepEqual(await failure(), {
    shown: true, title: 'Choose a matching installation',
    message: 'This folder belongs to a different launcher configuration. Choose another folder in Settings.', retry: null,
  });
  assert.equal(await text(page, 'failure-technical'), 'installation trust does not match <this> launcher');
  await snapshot(page, { configured: false, error: 'No distribution configured.' });
  assert.equal(await text(page, 'failure-title'), 'Launcher package is incomplete');
  // No distribution and so no folder: the launcher's error is shown.
  await snapshot(page, { configured: false, root: '', default_root: null, error: 'No distribution configured. distribution.json: expected an object' });
  assert.deepEqual(await failure(), {
    shown: true, title: 'Launcher package is incomplete',
    message: 'The publisher configuration is missing. Install files cannot be downloaded from this package.', retry: null,
  });
  assert.equal(await text(page, 'failure-technical'), 'No distribution configured. distribution.json: expected an object');
  await snapshot(page, { configured: false, error: 'No distribution configured.' });
  await snapshot(page, { root: '', error: 'settings: unreadable' });
  assert.equal(await visible(page, 'failure'), false, 'no root and not installed: no box');
  await snapshot(page, {});
  assert.equal(await visible(page, 'failure'), false);
  assert.equal(await text(page, 'help-technical'), 'No distribution configured.', 'Help keeps the last technical text');
  await closePage(page);
});

test('launcher notice and update parts', async () => {
  const page = await openPage();
  await snapshot(page, {});
  assert.equal(await text(page, 'launcher-version'), 'Launcher 0.6.0-alpha · build 8 · up to date');
  await send(page, 'launcher_notice', { kind: 'rolled_back', version: '0.7.0', retry: true, reason: 'the new launcher did not report ready' });
  assert.equal(await visible(page, 'launcher-notice'), true);
  assert.equal(await text(page, 'launcher-notice-text'),
    'Launcher 0.7.0 could not start, so your previous launcher was kept. It will be offered once more.');
  assert.equal(await text(page, 'launcher-announce'), await text(page, 'launcher-notice-text'));
  assert.match(await text(page, 'help-technical'), /^Launcher update: the new launcher did not report ready$/);
  await send(page, 'launcher_notice', { kind: 'exploded', version: '0.7.0' });
  assert.equal(await visible(page, 'launcher-notice'), false);
  await send(page, 'launcher_notice', { kind: 'updated', version: 'v'.repeat(60) });
  assert.equal(await text(page, 'launcher-notice-text'), 'Launcher updated to ' + 'v'.repeat(40) + '.');
  await page.locator('#launcher-notice-dismiss').click();
  assert.equal(await visible(page, 'launcher-notice'), false);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'settings-button');

  await snapshot(page, { launcher: { ready: { seq: 9, version: '0.7.0' } } });
  assert.equal(await text(page, 'launcher-version'), 'Launcher 0.6.0-alpha · build 8 · 0.7.0 ready, restart to install');
  assert.equal(await text(page, 'launcher-announce'), 'Launcher 0.7.0 is ready. Select Restart to update launcher.');
  await snapshot(page, { busy_action: 'install', launcher: { ready: { seq: 9, version: '0.7.0' } } });
  assert.equal(await page.locator('#launcher-update-button').getAttribute('aria-disabled'), 'true');
  await clearPosted(page);
  await page.locator('#launcher-update-button').click({ force: true });
  assert.deepEqual(await posted(page), [], 'no restart while busy');
  await snapshot(page, { launcher: { build: 0, error: 'channel fetch failed' } });
  assert.equal(await text(page, 'launcher-version'), 'Launcher 0.6.0-alpha · development build · last update check failed (see Help)');
  assert.equal(await page.locator('#launcher-check-button').isHidden(), true);
  await closePage(page);
});

function cards(n, extra = {}) {
  return Array.from({ length: n }, (_, i) => ({
    id: 'story-' + i, kind: ['update', 'special', 'event', 'news'][i % 4],
    title: 'Story ' + i, summary: 'Summary of story ' + i, href: 'https://example.invalid/s/' + i,
    image: null, published: NOW / 1000, expires_unix: null, ...extra,
  }));
}

test('news feed', async () => {
  const page = await openPage();
  await snapshot(page, { installed: true, ready: true, active: 'r1' });
  const strip = page.locator('#story-strip .story');

  // 20 valid cards among invalid ones: the first 12 valid ones stay.
  const list = cards(20);
  list.splice(1, 0, { ...list[0], id: 'promo-1', kind: 'promo' }, { ...list[0], id: '' },
    { ...list[0], id: 'no-title', title: 5 }, { ...list[0], id: 'bad-expiry', expires_unix: 'soon' }, 'not a card');
  list[2 + 5] = { ...list[2 + 5], image: 5 };
  list[3 + 5] = { ...list[3 + 5], image: server.origin + '/assets/portal.webp' };
  await send(page, 'feed', { cards: list, status: { available: true, up: true, players_online: 1234 }, loading: false, last_known: false });
  assert.equal(await text(page, 'hero-title'), 'Story 0');
  assert.equal(await text(page, 'hero-eyebrow'), 'UPDATE · FROM THE WEBSITE');
  assert.equal(await strip.count(), 11);
  assert.deepEqual(await strip.evaluateAll((els) => els.map((e) => e.dataset.id)),
    Array.from({ length: 11 }, (_, i) => 'story-' + (i + 1)));
  assert.equal(await page.locator('#story-strip img').count(), 1);
  assert.equal(await page.locator('#story-strip .story').nth(2).getAttribute('aria-label'), 'Read News: Story 3');
  assert.equal(await text(page, 'realm-status-text'), 'Realm online · 1,234 players online');
  assert.equal(await page.locator('#realm-light').getAttribute('class'), 'realm-light up');
  assert.equal(await text(page, 'feed-state'), 'Updates, events and specials from the Tarvenholt website.');
  assert.equal(await visible(page, 'feed-empty'), false);

  // A story click posts its id.
  await clearPosted(page);
  await strip.nth(0).click();
  await page.locator('#hero-story-button').click();
  assert.deepEqual(await posted(page), [{ action: 'open_story', id: 'story-1' }, { action: 'open_story', id: 'story-0' }]);
  await send(page, 'story_open_error', { message: 'xdg-open failed <b>' });
  assert.equal(await text(page, 'feed-state'), 'That story could not be opened. Try again, or open the website in your browser.');

  // A card that expires: its click posts nothing, and it is gone at the next minute.
  const soon = NOW / 1000 + 30;
  await send(page, 'feed', { cards: [...cards(2), { ...cards(3)[2], id: 'expiring', expires_unix: soon }], status: { available: true, up: true, players_online: -1 } });
  assert.equal(await strip.count(), 2);
  assert.equal(await text(page, 'realm-status-text'), 'Realm online');
  await page.clock.setSystemTime(NOW + 31000);
  await clearPosted(page);
  await page.locator('#story-strip .story[data-id="expiring"]').click();
  assert.deepEqual(await posted(page), []);
  await page.clock.runFor(60000);
  assert.deepEqual(await strip.evaluateAll((els) => els.map((e) => e.dataset.id)), ['story-1']);
  await closePage(page);
});

// A picture that does not load would leave the engine's broken-picture frame
// over the card; the card shows its kind's background instead and the
// picture is not asked for again at the next render.
test('a card picture that does not load leaves the kind background', async () => {
  const page = await openPage();
  const missing = server.origin + '/assets/missing-card.webp';
  const asked = [];
  page.on('request', (r) => { if (r.url() === missing) asked.push(r.url()); });
  const list = cards(4);
  list[1] = { ...list[1], image: missing };
  list[2] = { ...list[2], image: server.origin + '/assets/portal.webp' };
  list[3] = { ...list[3], image: missing };
  await send(page, 'feed', { cards: list, status: null });
  const media = (id) => page.locator(`#story-strip .story[data-id="${id}"] .story-media`);
  await page.waitForFunction(() => document.querySelectorAll('#story-strip .story-media img').length === 1);
  assert.equal(await media('story-2').evaluate((m) => m.querySelector('img').naturalWidth > 0), true);
  // Each shows what a card of its kind without a picture shows.
  for (const id of ['story-1', 'story-3']) {
    const [shown, plain] = await media(id).evaluate((m) => {
      const probe = document.createElement('span');
      probe.className = m.className;
      m.parentElement.appendChild(probe);
      const pair = [getComputedStyle(m).backgroundImage, getComputedStyle(probe).backgroundImage];
      probe.remove();
      return pair;
    });
    assert.match(shown, /linear-gradient/, id);
    assert.equal(shown, plain, id);
    assert.equal(await media(id).locator('img').count(), 0, id);
  }
  const before = asked.length;
  assert.ok(before >= 1);
  await page.clock.runFor(60000);
  await send(page, 'feed', { cards: list, status: null });
  assert.equal(await page.locator('#story-strip .story-media img').count(), 1);
  assert.equal(asked.length, before);
  await closePage(page);
});

test('news feed goes stale 120 seconds after its last fresh arrival', async () => {
  const page = await openPage();
  await snapshot(page, {});
  await page.clock.runFor(59000);
  assert.equal(await page.evaluate(() => Date.now()), NOW + 59000);
  await send(page, 'feed', { cards: cards(3), status: { available: true, up: false }, loading: false, last_known: false });
  assert.equal(await text(page, 'realm-status-text'), 'Realm offline');
  await page.clock.runFor(61000); // the minute's re-render at 61 s of age
  assert.equal(await text(page, 'realm-status-text'), 'Realm offline');
  await page.clock.runFor(60000); // 121 s of age
  assert.equal(await text(page, 'feed-state'), 'Showing last saved updates · live status unavailable.');
  assert.equal(await text(page, 'realm-status-text'), 'Realm status unavailable');
  assert.equal(await page.locator('#realm-light').getAttribute('class'), 'realm-light unknown');

  // Refresh, loading, then an error that keeps the cards.
  await clearPosted(page);
  await page.locator('#refresh-feed-button').click();
  assert.deepEqual(await posted(page), [{ action: 'refresh_feed' }]);
  assert.equal(await text(page, 'feed-state'), 'Refreshing website updates…');
  assert.equal(await page.locator('#refresh-feed-button').isDisabled(), true);
  await send(page, 'feed_error', { message: 'website: timed out' });
  assert.equal(await text(page, 'feed-state'), 'Website unavailable · showing last saved updates.');
  await send(page, 'feed', { cards: [], status: null, loading: false, last_known: false });
  assert.equal(await text(page, 'feed-state'), 'No website updates are available right now.');
  assert.equal(await visible(page, 'feed-empty'), true);
  assert.equal(await text(page, 'hero-title'), 'Two banners rise.One realm remains.');
  await closePage(page);
});

test('markup from outside shows as text', async () => {
  const page = await openPage();
  await page.evaluate(() => { window.__pwned = 0; });
  const evil = '<img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script>';
  await snapshot(page, { root: evil, channel: evil, error: evil, installed: true });
  await send(page, 'feed', {
    cards: [...cards(1, { title: evil, summary: evil }), ...cards(2, { id: 'x2', title: evil, summary: evil, image: 'javascript:alert(1)' })],
    status: { available: true, up: true, players_online: '<b>9</b>' },
  });
  await send(page, 'launcher_notice', { kind: 'not_applied', version: evil, retry: false, reason: evil });
  await send(page, 'result', { action: 'play', exit: 1, fields: { message: evil } });
  assert.equal(await text(page, 'hero-title'), evil);
  assert.equal(await text(page, 'install-path'), evil);
  assert.equal(await page.locator('.story-title').first().textContent(), evil);
  assert.equal(await page.locator('body img:not(.brand-mark):not(.hero-mark)').count(), 0);
  assert.equal(await page.locator('script').count(), 1);
  assert.equal(await page.evaluate(() => window.__pwned), 0);
  assert.equal(await text(page, 'realm-status-text'), 'Realm online');
  await closePage(page);
});

test('settings: folder, preferences save queue, crash reports', async () => {
  const page = await openPage();
  await snapshot(page, { installed: true, ready: true, active: 'r1', tray: false, default_root: '/home/player/Games/Default' });
  await page.locator('#settings-button').click();
  assert.equal(await page.locator('#root-input').inputValue(), '/home/player/Games/Tarvenholt');
  assert.equal(await visible(page, 'prefs'), true);
  assert.equal(await page.locator('#pref-close-to-tray').isDisabled(), true, 'no tray: closing exits');
  assert.equal(await visible(page, 'pref-close-to-tray-hint'), true);
  assert.equal(await text(page, 'default-folder-text'), '(/home/player/Games/Default)');

  // One save in flight, one waiting, sent with the current values.
  await clearPosted(page);
  await page.locator('#pref-notifications').uncheck();
  await page.locator('#pref-background-updates').uncheck();
  await page.locator('#pref-speed').selectOption('5120');
  assert.equal(await text(page, 'prefs-status'), 'Saving…');
  assert.deepEqual(await posted(page), [{ action: 'save_prefs', prefs: {
    max_kibps: 0, close_to_tray: true, start_with_windows: false, background_updates: true, notifications: false } }]);
  await send(page, 'result', { action: 'save_prefs', exit: 0, fields: {} });
  assert.deepEqual((await posted(page))[1], { action: 'save_prefs', prefs: {
    max_kibps: 5120, close_to_tray: true, start_with_windows: false, background_updates: false, notifications: false } });
  assert.equal((await posted(page)).length, 2);
  await send(page, 'result', { action: 'save_prefs', exit: 1, fields: { message: 'speed limit must be one of the offered values' } });
  assert.equal(await text(page, 'prefs-status'), 'Not saved: speed limit must be one of the offered values.');
  assert.equal((await posted(page)).length, 2);

  // Crash reports: one change at a time.
  await clearPosted(page);
  await page.locator('#crash-reports-checkbox').uncheck();
  assert.deepEqual(await posted(page), [{ action: 'crash_reports', enabled: false }]);
  assert.equal(await page.locator('#crash-reports-checkbox').isDisabled(), true);
  await send(page, 'crash_reports', { enabled: true, error: 'crash-reporting.json: read-only file system' });
  assert.equal(await page.locator('#crash-reports-checkbox').isChecked(), true);
  assert.equal(await text(page, 'crash-reports-error'), 'crash-reporting.json: read-only file system');
  await page.locator('#privacy-link').click();
  assert.deepEqual((await posted(page)).at(-1), { action: 'open_privacy' });

  // Folder: browse, then save; the dialog stays locked while saving.
  await clearPosted(page);
  await page.locator('#browse-folder-button').click();
  assert.deepEqual(await posted(page), [{ action: 'browse_folder' }]);
  assert.equal(await text(page, 'browse-folder-button'), 'Choosing…');
  assert.equal(await page.locator('#settings-cancel').isDisabled(), true);
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#settings-dialog').evaluate((d) => d.open), true, 'Escape cannot close while picking');
  await send(page, 'folder_selected', { root: '/mnt/games/Tarvenholt' });
  assert.equal(await page.locator('#root-input').inputValue(), '/mnt/games/Tarvenholt');
  await page.locator('#root-input').fill('   ');
  await page.locator('#settings-save').click();
  assert.equal(await text(page, 'settings-error'), 'Enter an installation folder or select Browse.');
  await page.locator('#root-input').fill('  /mnt/games/Tarvenholt ');
  await page.locator('#settings-save').click();
  assert.deepEqual((await posted(page)).at(-1), { action: 'save_settings', root: '/mnt/games/Tarvenholt' });
  assert.equal(await text(page, 'settings-save'), 'Saving…');
  await snapshot(page, { installed: true, ready: true, active: 'r1', busy_action: null });
  assert.equal(await text(page, 'settings-save'), 'Saving…', 'only its result ends save_settings');
  await send(page, 'result', { action: 'save_settings', exit: 1, fields: { message: 'installation folder must be an absolute path' } });
  assert.equal(await text(page, 'settings-error'), 'installation folder must be an absolute path');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'root-input');
  await page.locator('#settings-save').click();
  await send(page, 'result', { action: 'save_settings', exit: 0, fields: {} });
  assert.equal(await page.locator('#settings-dialog').evaluate((d) => d.open), false);
  await closePage(page);
});

test('a folder path over 4096 bytes shows the error and posts nothing', async () => {
  const page = await openPage();
  await snapshot(page, {});
  await page.locator('#settings-button').click();
  await clearPosted(page);
  const overhead = JSON.stringify({ action: 'save_settings', root: '' }).length;
  // 'é' is two bytes: the text is far below 4096 characters.
  const fits = 'é'.repeat((4096 - overhead) / 2);
  const over = fits + 'é';
  assert.equal(Buffer.byteLength(JSON.stringify({ action: 'save_settings', root: fits })), 4096);
  await page.locator('#root-input').fill(over);
  await page.locator('#settings-save').click();
  assert.equal(await text(page, 'settings-error'), TOO_LONG);
  assert.deepEqual(await posted(page), []);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'root-input');
  assert.equal(await page.locator('#settings-save').isDisabled(), false, 'not left busy');
  await page.locator('#root-input').fill(fits);
  await page.locator('#settings-save').click();
  assert.equal(Buffer.byteLength((await postedRaw(page))[0]), 4096);
  await closePage(page);
});

test('two quick clicks on Play post once; Help while waiting posts nothing', async () => {
  const page = await openPage();
  await snapshot(page, { installed: true, ready: true, active: 'r1' });
  await clearPosted(page);
  await page.evaluate(() => {
    const b = document.getElementById('primary-button');
    b.click();
    b.click();
  });
  await page.locator('#primary-button').dblclick({ force: true });
  assert.deepEqual(await posted(page), [{ action: 'play' }]);
  assert.equal(await text(page, 'primary-button'), 'Launching game…');
  await page.locator('#help-button').click();
  assert.equal(await page.locator('#help-dialog').evaluate((d) => d.open), true);
  assert.deepEqual(await posted(page), [{ action: 'play' }]);
  await page.locator('#help-close').click();
  await page.locator('#settings-button').click();
  assert.deepEqual(await posted(page), [{ action: 'play' }], 'Settings while waiting posts nothing');
  await closePage(page);
});

test('preview mode: no bridge, nothing posted, every action inert', async () => {
  const page = await openPage({ bridge: false });
  await page.evaluate(() => {
    // A bridge that appears later is not used: the page decided at start.
    window.__posted = [];
    window.ipc = { postMessage: (t) => window.__posted.push(t) };
  });
  assert.equal(await visible(page, 'preview-banner'), true);
  assert.equal(await text(page, 'primary-button'), 'Desktop app required');
  assert.equal(await page.locator('#primary-button').isDisabled(), true);
  assert.equal(await text(page, 'state-pill'), 'Preview');
  assert.equal(await text(page, 'feed-state'), 'Website updates appear in the desktop launcher.');
  assert.equal(await text(page, 'operation-label'), 'Browser preview');
  await snapshot(page, { installed: true, ready: true, active: 'r1' });
  await send(page, 'feed', { cards: cards(3) });
  assert.equal(await text(page, 'primary-button'), 'Desktop app required');
  assert.equal(await page.locator('#refresh-feed-button').isDisabled(), true);
  assert.equal(await visible(page, 'hero-story-button'), false);
  await page.locator('#story-strip .story').first().click();
  await page.locator('#settings-button').click();
  assert.equal(await page.locator('#settings-save').isDisabled(), true);
  assert.equal(await page.locator('#browse-folder-button').isDisabled(), true);
  assert.equal(await visible(page, 'prefs'), false);
  await page.locator('#root-input').fill('/x');
  await page.locator('#root-input').press('Enter');
  assert.deepEqual(await posted(page), []);
  await closePage(page);
});

test('host values named like built-in JavaScript names are unknown values', async () => {
  const page = await openPage();
  await send(page, 'launcher_notice', { kind: 'toString', version: '0.7.0' });
  assert.equal(await visible(page, 'launcher-notice'), false);
  await send(page, 'launcher_notice', { kind: '__proto__', version: '0.7.0' });
  assert.equal(await visible(page, 'launcher-notice'), false);
  for (const name of ['constructor', 'toString', '__proto__', 'hasOwnProperty']) {
    await snapshot(page, { busy_action: name });
    assert.equal(await text(page, 'primary-button'), 'Working…', name);
    assert.equal(await text(page, 'client-title'), 'Working', name);
  }
  await snapshot(page, {});
  await clearPosted(page);
  await send(page, 'result', { action: 'hasOwnProperty', exit: 1, fields: { message: 'x' } });
  assert.equal(await visible(page, 'failure'), true);
  assert.equal(await visible(page, 'retry-button'), false, 'no Try again for an action outside the protocol');
  for (const type of ['toString', 'constructor', 'valueOf', '__proto__']) {
    await page.evaluate((t) => window.launcherEvent({ type: t }), type);
  }
  await send(page, 'feed', { cards: [{ id: 'a', kind: 'constructor', title: 'T', summary: 'S' }], status: null });
  assert.equal(await page.locator('.story').count(), 0);
  assert.equal(await text(page, 'hero-eyebrow'), 'THE SHATTERED MARCHES AWAIT');
  assert.deepEqual(await posted(page), []);
  await closePage(page);
});

// Before its faces and pictures are in, the page is its background colour
// alone: no fallback face and no empty picture frame; a face that fails
// holds nothing back.
test('first view: only the background until the faces are in', async () => {
  const context = await browser.newContext({ viewport: WIDE, reducedMotion: 'reduce' });
  const page = await context.newPage();
  await pauseClockAt(page, NOW);
  const held = [];
  await page.route(/\/assets\/[^/]+\.woff2$/, (route) => { held.push(route); });
  await page.goto(server.origin + '/index.html', { waitUntil: 'domcontentloaded' });
  await page.waitForFunction(() => typeof window.launcherEvent === 'function');
  // The page asks for its four faces at once; the check below is the verdict.
  for (let waited = 0; held.length < 4 && waited < 20000; waited += 20) {
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  const looks = () => page.evaluate(() => [getComputedStyle(document.documentElement).backgroundColor,
    getComputedStyle(document.body).opacity]);
  assert.deepEqual(await looks(), ['rgb(13, 15, 20)', '0']);
  for (const route of held) {
    if (/italic/.test(route.request().url())) await route.abort();
    else await route.continue();
  }
  await page.waitForFunction(() => getComputedStyle(document.body).opacity === '1');
  assert.deepEqual(await page.evaluate(() => {
    const faces = [];
    document.fonts.forEach((f) => faces.push(f.status));
    return faces.sort();
  }), ['error', 'loaded', 'loaded', 'loaded']);
  await context.close();
});

// The backdrop is one of the pictures the first view waits for: its decode is
// asked for from the style sheet's rule, and the page stays its background
// colour until that decode is done.
test('first view: only the background until the backdrop is decoded', async () => {
  const context = await browser.newContext({ viewport: WIDE, reducedMotion: 'reduce' });
  const page = await context.newPage();
  await pauseClockAt(page, NOW);
  await page.addInitScript(() => {
    const held = [];
    window.__decodes = held;
    window.__release = (keep) => {
      for (const d of held) if (!d.done && !keep.test(d.src)) { d.done = true; d.resolve(); }
    };
    HTMLImageElement.prototype.decode = function () {
      return new Promise((resolve) => { held.push({ src: this.src, resolve, done: false }); });
    };
  });
  await page.goto(server.origin + '/index.html', { waitUntil: 'load' });
  await page.waitForFunction(() => document.fonts.status === 'loaded');
  const backdrop = /\/assets\/hero-v3\.webp$/;
  await page.evaluate((source) => window.__release(new RegExp(source)), backdrop.source);
  const asked = await page.evaluate(() => window.__decodes.map((d) => d.src));
  assert.ok(asked.some((src) => backdrop.test(src)), `decodes asked for: ${asked.join(', ')}`);
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).opacity), '0');
  await page.evaluate(() => window.__release(/^$/));
  await page.waitForFunction(() => getComputedStyle(document.body).opacity === '1');
  await context.close();
});

// The version line gives way before "Check for updates" wraps; a control
// that takes focus in the scrolled Settings body comes into view with its
// focus ring.
test('settings: Check for updates keeps one line; focus rings stay in view', async () => {
  const lines = (page, id) => page.locator('#' + id).evaluate((el) => {
    const range = document.createRange();
    range.selectNodeContents(el);
    return new Set(Array.from(range.getClientRects(), (r) => Math.round(r.top))).size;
  });
  for (const size of [WIDE, SMALL]) {
    const page = await openPage({ size });
    await snapshot(page, { launcher: { version: '0.6.0-alpha.20261214', build: 8, checking: true } });
    await page.locator('#settings-button').click();
    assert.match(await text(page, 'launcher-version'), /checking for updates/);
    assert.equal(await lines(page, 'launcher-check-button'), 1, `${size.width}x${size.height}`);
    await closePage(page);
  }

  const page = await openPage({ size: SMALL });
  await snapshot(page, {});
  await page.locator('#settings-button').click();
  const body = page.locator('#settings-dialog .dialog-body');
  assert.ok(await body.evaluate((b) => b.scrollHeight > b.clientHeight), 'the body scrolls at 880x640');
  // The control sits just inside the body's edge, its ring outside; the
  // player tabs onto it.
  const rows = [
    { from: 'root-input', key: 'Tab', to: 'browse-folder-button', edge: 'top' },
    { from: 'privacy-link', key: 'Tab', to: 'launcher-check-button', edge: 'bottom' },
    { from: 'launcher-check-button', key: 'Shift+Tab', to: 'privacy-link', edge: 'top' },
  ];
  for (const row of rows) {
    await page.locator('#' + row.from).focus();
    await body.evaluate((b, [id, edge]) => {
      const box = b.getBoundingClientRect();
      const el = document.getElementById(id).getBoundingClientRect();
      b.scrollTop += edge === 'top' ? el.top - box.top - 1 : el.bottom - (box.top + b.clientHeight) + 1;
    }, [row.to, row.edge]);
    await page.keyboard.press(row.key);
    const ring = await page.evaluate(([id]) => {
      const el = document.activeElement;
      const b = el.closest('.dialog-body').getBoundingClientRect();
      const body = el.closest('.dialog-body');
      const r = el.getBoundingClientRect();
      const style = getComputedStyle(el);
      const out = parseFloat(style.outlineOffset) + parseFloat(style.outlineWidth);
      return { id: el.id, ring: out, inside: r.top - out >= b.top - 0.5 && r.bottom + out <= b.top + body.clientHeight + 0.5 };
    }, [row.to]);
    assert.equal(ring.id, row.to);
    assert.ok(ring.ring >= 2, `${row.to} has a focus ring`);
    assert.equal(ring.inside, true, `${row.to}: its focus ring is cut at the ${row.edge}`);
  }
  await closePage(page);
});

test('the settings folder field is named by its group', async () => {
  const page = await openPage();
  await snapshot(page, {});
  await page.locator('#settings-button').click();
  assert.equal(await page.getByRole('textbox', { name: 'Installation folder', exact: true }).count(), 1);
  await closePage(page);
});

test('screenshots of the main states fit the window', async () => {
  const MiB = 1048576;
  const states = {
    // A first start: no news yet, the page's own hero.
    'not-installed': async (page) => {
      await send(page, 'feed', { cards: [], status: null });
      await snapshot(page, {});
    },
    'installing-40': async (page) => {
      await snapshot(page, { busy_action: 'install' });
      await send(page, 'progress', { phase: 'download', bytes: 1720 * MiB, total_bytes: 4300 * MiB, files: 312, total_files: 780, rate_mib_s: 24.6 });
    },
    ready: async (page) => { await snapshot(page, { installed: true, ready: true, active: '2026.12.1' }); },
    // A folder path far wider than the card is cut short, not spilled.
    'long-folder': async (page) => {
      const root = '/home/a-player-with-a-rather-long-name/.local/share/launchers/Tarvenholt';
      await snapshot(page, { installed: true, ready: true, active: '2026.12.1', root, default_root: root });
    },
    failure: async (page) => {
      await snapshot(page, { installed: true, ready: true, active: '2026.12.1' });
      await send(page, 'result', { action: 'repair', exit: 3, fields: { class: 'verification', message: 'versions/2026.12.1/Tarvenholt.exe does not match the manifest; run repair' } });
    },
    settings: async (page) => {
      await snapshot(page, { installed: true, ready: true, active: '2026.12.1' });
      await page.locator('#settings-button').click();
    },
  };
  const feed = [
    { id: 'winter-patch', kind: 'update', title: 'Patch 4.2: The Frozen Reach', summary: 'New quests across the northern marches, a reworked crafting bench and a long list of fixes.', href: 'https://example.invalid/a', image: null, published: 0, expires_unix: null },
    { id: 'festival', kind: 'event', title: 'Festival of Embers', summary: 'Light the braziers of Tarvenholt for double renown all week.', href: 'https://example.invalid/b', image: null, published: 0, expires_unix: null },
    { id: 'mounts', kind: 'special', title: 'Ironhoof mounts return', summary: 'The stablemasters have a fresh herd for a limited time.', href: 'https://example.invalid/c', image: null, published: 0, expires_unix: null },
    { id: 'dev-notes', kind: 'news', title: 'Developer notes: siege balance', summary: 'Why catapults got slower and walls got taller.', href: 'https://example.invalid/d', image: null, published: 0, expires_unix: null },
  ];
  for (const [sizeName, size] of [['1180x760', WIDE], ['880x640', SMALL]]) {
    for (const [name, setUp] of Object.entries(states)) {
      const page = await openPage({ size });
      await send(page, 'feed', { cards: feed, status: { available: true, up: true, players_online: 18342 } });
      await setUp(page);
      await page.evaluate(() => document.fonts.ready);
      await page.screenshot({ path: path.join(outDir, `${name}-${sizeName}.png`) });
      // Nothing spills out of the window, and no control's text is cut.
      const layout = await page.evaluate(() => {
        const cut = [];
        for (const el of document.querySelectorAll('button, .pill, h1, h2, h3, .operation')) {
          if (el.offsetParent === null || el.closest('.story') || el.closest('dialog:not([open])')) continue;
          if (el.scrollWidth > el.clientWidth + 1) cut.push(el.id || el.className || el.textContent);
        }
        const dock = document.querySelector('.dock').getBoundingClientRect();
        const card = document.querySelector('.client');
        const cardBox = card.getBoundingClientRect();
        const change = document.getElementById('change-folder-button').getBoundingClientRect();
        return {
          scroll: [document.documentElement.scrollWidth, document.documentElement.scrollHeight],
          viewport: [innerWidth, innerHeight],
          dockBottom: Math.round(dock.bottom),
          cardSpills: card.scrollWidth > card.clientWidth,
          changeOutside: change.right > cardBox.right,
          cut,
        };
      });
      assert.equal(layout.cardSpills, false, `${name} at ${sizeName}: the client card scrolls sideways`);
      assert.equal(layout.changeOutside, false, `${name} at ${sizeName}: Change lies outside the card`);
      assert.deepEqual(layout.scroll, layout.viewport, `${name} at ${sizeName} scrolls`);
      assert.ok(layout.dockBottom <= layout.viewport[1], `${name} at ${sizeName}: dock below the window`);
      assert.deepEqual(layout.cut, [], `${name} at ${sizeName}: cut texts`);
      await closePage(page);
    }
  }
});

test('the page files are served with the real policy, and nothing was refused', async () => {
  const response = await fetch(server.origin + '/launcher.js');
  assert.match(response.headers.get('content-security-policy'), /^default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'/);
  assert.equal(response.headers.get('x-content-type-options'), 'nosniff');
  assert.equal((await fetch(server.origin + '/index.html', { method: 'POST' })).status, 404);
  assert.ok(pages.length >= 10);
  assert.deepEqual(violations, []);
});
