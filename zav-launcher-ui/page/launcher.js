// The launcher's page. Everything it shows comes from the launcher's events;
// everything the player does becomes one message. Texts from outside are only
// ever set as text.
(function () {
  'use strict';

  var TOO_LONG = 'This folder path is too long. Choose a shorter path.';
  var OPEN_ERROR = 'That story could not be opened. Try again, or open the website in your browser.';
  var MAX_MESSAGE_BYTES = 4096;
  var STALE_MS = 120000;

  // Lookup tables without a prototype: a host value such as "toString" or
  // "constructor" is never taken as a known key.
  function table(entries) { return Object.freeze(Object.assign(Object.create(null), entries)); }

  var TITLES = table({
    install: 'Installing client',
    update: 'Updating client',
    repair: 'Repairing files',
    rollback: 'Restoring previous version',
    play: 'Launching game',
    status: 'Checking local status',
    save_settings: 'Saving installation folder',
    restart_launcher: 'Restarting launcher'
  });
  var KINDS = table({ update: 'Update', special: 'Special', event: 'Event', news: 'News' });
  var RETRYABLE = table({ install: 1, update: 1, repair: 1, rollback: 1, play: 1, status: 1 });
  var LASTING_CLASSES = table({ usage: 1, unsupported: 1 });
  // The core's refusal of a folder whose installation lost its records:
  // install --reset alone recovers it.
  var RESET_CLASS = 'state-corrupt';
  var RESET_REMEDY = '; only install --reset recovers it';
  var NOTICE_KINDS = table({ updated: 1, rolled_back: 1, not_applied: 1 });
  var UNITS = ['KiB', 'MiB', 'GiB', 'TiB'];

  // The card's texts while the game runs; the dock names the same.
  var RUNNING_TITLE = 'Tarvenholt is running';
  var RUNNING_TEXT = 'Only one game can run at a time. Play is available again once it is closed.';
  // The card before anything is known of the installation.
  var CHECKING_CASE = ['Checking', 'Checking local files', 'Waiting for the launcher to inspect this installation.'];

  var DEFAULT_HERO = {
    eyebrow: 'THE SHATTERED MARCHES AWAIT',
    title: ['Two banners rise.', 'One realm remains.'],
    lede: 'Choose your side before the border fires are lit.'
  };

  function $(id) { return document.getElementById(id); }

  var bridge = !!(window.ipc && typeof window.ipc.postMessage === 'function');
  var preview = !bridge;

  // ---- page state ---------------------------------------------------------
  var state = null;
  var pickingFolder = false;
  var pendingAction = null;
  var pausedAction = null;
  var transfer = null;
  // The release a Play is starting, until a snapshot after it says what is active.
  var startingRelease = null;
  var failure = null;
  var notice = null;
  var prefsSaving = false;
  var prefsQueued = false;
  var prefsMessage = '';
  var restarting = false;
  var announced = '';
  var lastTechnical = '';
  var crashPending = false;
  var feed = { seen: false, cards: [], status: null, stale: false, error: '', openError: '', refreshing: false, receivedAt: 0 };
  var scrolledFailure = null;
  // Card pictures that could not be loaded: their cards show the kind's
  // background, and later renders do not ask for them again.
  var failedImages = Object.create(null);

  // ---- helpers ------------------------------------------------------------
  function isObject(v) { return v !== null && typeof v === 'object' && !Array.isArray(v); }
  function isText(v) { return typeof v === 'string'; }
  function num(v) { return typeof v === 'number' && isFinite(v) && v > 0 ? v : 0; }
  function cut(text, max) { text = String(text); return text.length > max ? text.slice(0, max) : text; }
  function setText(el, text) { if (el.textContent !== text) el.textContent = text; }
  function show(el, on) { el.hidden = !on; }
  function utf8Length(text) { return new TextEncoder().encode(text).length; }

  function formatBytes(value) {
    var n = num(value);
    if (n < 1024) return Math.round(n) + ' B';
    var unit = -1;
    while (n >= 1024 && unit < UNITS.length - 1) { n /= 1024; unit += 1; }
    return (n >= 10 ? n.toFixed(1) : n.toFixed(2)) + ' ' + UNITS[unit];
  }

  function phaseLabel(phase) {
    if (phase === 'download') return 'Downloading changed files';
    if (phase === 'copy') return 'Reusing unchanged files';
    var text = isText(phase) ? phase.replace(/[_-]+/g, ' ').trim() : '';
    return text ? text.charAt(0).toUpperCase() + text.slice(1) : 'Working';
  }

  function post(action, fields) {
    if (!bridge) return false;
    var message = { action: action };
    if (fields) Object.keys(fields).forEach(function (k) { message[k] = fields[k]; });
    var text = JSON.stringify(message);
    if (utf8Length(text) > MAX_MESSAGE_BYTES) throw new Error(TOO_LONG);
    window.ipc.postMessage(text);
    return true;
  }

  // ---- derived values -----------------------------------------------------
  // While a pause is awaited the running action is still the one shown; a
  // pending Save is the dialog's own, and the card shows what runs.
  function busy() {
    var running = state && isText(state.busy_action) ? state.busy_action : null;
    if (pendingAction === 'pause' || (pendingAction === 'save_settings' && running)) return running;
    return pendingAction || running;
  }
  function pausedOf() {
    var p = pausedAction || (state ? state.paused_action : null);
    return p === 'install' || p === 'update' ? p : null;
  }
  function hasFigures(ev) { return !!ev && (num(ev.total_bytes) > 0 || num(ev.total_files) > 0); }
  function hasRoot() { return !!(state && isText(state.root) && state.root !== ''); }
  function suspended() { return !!(state && !busy() && state.trusted !== false && pausedOf()); }
  // A status run while a transfer is paused (the one that follows the pause,
  // or a rescan) leaves the paused transfer on show in the dock.
  function holdingPause() { return !!(state && busy() === 'status' && state.trusted !== false && pausedOf()); }
  function settingsLocked() { return pickingFolder || pendingAction === 'save_settings'; }
  function launcherInfo() { return state && isObject(state.launcher) ? state.launcher : {}; }
  function readyVersion() {
    var ready = launcherInfo().ready;
    return isObject(ready) && isText(ready.version) ? ready.version : null;
  }
  function isRestarting() { return restarting || launcherInfo().restarting === true; }
  function actionTitle(action) {
    if (action === 'update' && state && state.play_after_update === true) return 'Checking for updates';
    return TITLES[action] || 'Working';
  }
  // A run's refusal no retry mends, for the folder and the release on show.
  function runRefusal() {
    return !!(failure && failure.lasting && state && failure.root === state.root && failure.active === activeOf(state));
  }
  // What install, or the reset it offers, refuses in the saved folder: the
  // launcher finds it again from the folder at every status run.
  function folderRefusal() {
    return state && state.configured === true && isText(state.folder_refusal) && state.folder_refusal !== '' ? state.folder_refusal : null;
  }
  function lastingRefusal() { return runRefusal() || folderRefusal() !== null; }
  // What the last status found wrong with the installation, naming its
  // remedy: it stands until the player mends it and rescans.
  function installationError() {
    return state && state.installed === true && isText(state.installation_error) && state.installation_error !== '' ? state.installation_error : null;
  }
  // The launcher knows nothing yet of the saved folder (its first status, or
  // the check after a failed one, has not answered): no verdict is shown.
  function verdictPending() { return !!(state && state.installation_unknown === true); }
  function activeOf(s) { return s && s.active !== null && s.active !== undefined ? s.active : null; }
  function isReady() { return !!(state && state.ready === true && state.trusted !== false && !busy() && !suspended()); }

  function mainAction() {
    if (preview) return { label: 'Desktop app required' };
    if (!state) return { label: 'Connecting…' };
    var b = busy();
    if (b) return { label: b === 'play' ? 'Launching game…' : actionTitle(b) + '…' };
    if (state.game_running === true) return { label: 'Tarvenholt is running' };
    if (verdictPending()) return { label: actionTitle('status') + '…' };
    // Without a distribution no folder helps: nothing can be installed.
    if (state.configured !== true && state.installed !== true && state.trusted !== false) return { label: 'Launcher setup required' };
    if (!hasRoot()) return { label: 'Choose install folder', settings: true };
    if (state.trusted === false && state.configured === true) return { label: 'Choose another folder', settings: true };
    if (state.trusted === false) return { label: 'Launcher setup required' };
    // Pressing it again would fail the same way.
    if (lastingRefusal()) return { label: 'Open Settings', settings: true };
    if (installationError()) return { label: 'Rescan', action: 'status' };
    var paused = pausedOf();
    if (paused) return { label: paused === 'install' ? 'Resume installation' : 'Resume update', action: paused };
    if (state.installed === true && state.ready === true) return { label: 'Play Tarvenholt', action: 'play' };
    if (state.configured !== true && state.installed !== true) return { label: 'Launcher setup required' };
    if (state.installed !== true) return { label: 'Install Tarvenholt', action: 'install' };
    if (state.active !== null && state.active !== undefined) return { label: 'Repair client', action: 'repair' };
    return { label: 'Resume installation', action: 'update' };
  }

  function clientCase() {
    if (preview) return ['Preview', 'Desktop launcher preview', 'Local client state is available in the desktop app.'];
    if (!state) return CHECKING_CASE;
    var b = busy();
    if (b) return ['Working', actionTitle(b), 'The launcher is preparing your client.'];
    if (suspended()) return ['Paused', 'Transfer paused', 'Your transfer can continue from here.'];
    if (verdictPending()) return CHECKING_CASE;
    if (state.trusted === false && state.configured === true) return ['Needs attention', 'Different installation', 'Choose a Tarvenholt installation that matches this launcher.'];
    if (state.trusted === false) return ['Needs attention', 'Launcher setup required', 'Use the complete launcher package to continue.'];
    if (isReady() && state.game_running === true) return ['Running', RUNNING_TITLE, RUNNING_TEXT];
    if (isReady()) return ['Ready', 'Ready to play', 'The local client is ready. Enter the world when you are.'];
    if (installationError()) return ['Needs attention', 'Installation needs attention', 'Do what the message below says, then select Rescan.'];
    if (state.installed === true && state.active !== null && state.active !== undefined) return ['Needs repair', 'Client needs repair', 'Repair your local files to continue.'];
    if (state.installed === true) return ['Incomplete', 'Installation incomplete', 'Resume installation to continue.'];
    if (state.configured !== true && state.installed !== true) return ['Setup required', 'Launcher setup required', 'This package needs publisher configuration before it can install files.'];
    return ['Not installed', 'Your journey begins here', 'Install the client to enter Tarvenholt.'];
  }

  // The failure box's issue: the page's own failure, else the launcher's error.
  function currentIssue() {
    if (failure) return failure;
    if (verdictPending()) return null;
    var refusal = folderRefusal();
    if (refusal) return { action: 'install', text: refusal, playCheck: false, required: false, lasting: true, reason: refusal, folder: true };
    var fault = installationError();
    if (fault) return { action: null, text: fault, playCheck: false, required: false, standing: true };
    if (!state || !isText(state.error) || state.error === '') return null;
    var installed = state.installed === true;
    // Without a distribution there is no folder yet, and the error says why.
    if (!hasRoot() && !installed && state.configured === true) return null;
    if (installed && state.configured !== true && state.trusted !== false) return null;
    return { action: null, text: state.error, playCheck: false, required: false };
  }

  // ---- rendering ----------------------------------------------------------
  function render() {
    var before = document.activeElement;
    renderTop();
    renderClient();
    renderProgress();
    renderFailure();
    renderLauncher();
    renderPrefs();
    renderSettings();
    keepFocus(before);
  }

  function renderTop() {
    show($('preview-banner'), preview);
    setText($('channel'), state && isText(state.channel) && state.channel ? state.channel.toUpperCase() : 'LOCAL CLIENT');
  }

  function renderClient() {
    var c = clientCase();
    var pill = $('state-pill');
    setText(pill, c[0]);
    setText($('client-title'), c[1]);
    setText($('client-description'), c[2]);
    pill.classList.remove('good', 'warn', 'bad');
    if (preview) pill.classList.add('warn');
    else if (state) {
      var bad = !!currentIssue() || (!verdictPending() && isText(state.error) && state.error !== '' && (state.configured === true || state.installed !== true));
      pill.classList.add(isReady() ? 'good' : bad ? 'bad' : 'warn');
    }

    var root = hasRoot() ? state.root : '';
    var path = $('install-path');
    setText(path, root || 'Not set');
    path.title = root;
    var change = $('change-folder-button');
    show(change, !preview && !!state);
    setText(change, root ? 'Change' : 'Choose');
    change.disabled = settingsLocked();

    var active = state && state.active !== null && state.active !== undefined ? state.active : null;
    var unknown = !preview && (!state || verdictPending());
    setText($('installed-version'), startingRelease || (active !== null ? String(active) : unknown ? 'Checking…' : 'Not installed'));

    var installed = !!(state && state.installed === true);
    var b = busy();
    // Rescan stays at hand while something stands in the folder's way.
    show($('small-actions'), !preview && !!state && (installed || (hasRoot() && ((isText(state.error) && state.error !== '') || folderRefusal() !== null))));
    show($('update-button'), installed);
    show($('repair-button'), installed);
    $('check-button').disabled = preview || !state || !hasRoot() || !!b;
    $('update-button').disabled = preview || !state || state.trusted === false || !installed || !hasRoot() || !!b || state.game_running === true;
    $('repair-button').disabled = preview || !state || state.trusted === false || !installed || active === null || !!b || state.game_running === true;
    // The setup steps lead nowhere without a distribution.
    show($('empty-steps'), !installed && !unknown && !(state && state.configured !== true));

    var m = mainAction();
    var primary = $('primary-button');
    setText(primary, m.label);
    primary.disabled = !(m.action || m.settings);

    // Awaiting a pause the button stays in place, disabled, and keeps focus.
    var pause = $('pause-button');
    show(pause, b === 'install' || b === 'update');
    pause.disabled = !bridge;
    pause.setAttribute('aria-disabled', pendingAction === 'pause' ? 'true' : 'false');
  }

  function setBar(percent) {
    var track = $('progress-track');
    var fill = $('progress-fill');
    if (percent === null) {
      track.classList.add('indeterminate');
      track.removeAttribute('aria-valuenow');
      fill.style.width = '';
      return;
    }
    var from = track.classList.contains('indeterminate') ? null : Number(track.getAttribute('aria-valuenow'));
    track.classList.remove('indeterminate');
    track.setAttribute('aria-valuenow', String(percent));
    // The bar eases forward only. Out of the sweep, or down to a lower value
    // (the rest after a run, a new run), it takes its width at once: easing
    // there would show for a moment progress that nobody made.
    var jump = from === null || !(percent >= from);
    if (jump) fill.style.transition = 'none';
    fill.style.width = percent + '%';
    if (jump) {
      void fill.offsetWidth;
      fill.style.transition = '';
    }
  }

  function renderProgress() {
    var paused = suspended() || holdingPause();
    var b = paused ? null : busy();
    var label, detail, percentText = '', speed = '';
    if (transfer && ((b && b !== 'status' && b !== 'play') || paused)) {
      var bytes = num(transfer.bytes), total = num(transfer.total_bytes);
      var files = num(transfer.files), totalFiles = num(transfer.total_files);
      if (total > 0) {
        var pct = Math.round(Math.min(bytes / total, 1) * 100);
        percentText = pct + '%';
        setBar(pct);
      } else {
        setBar(b ? null : 0);
      }
      label = paused ? 'Transfer paused' : (transfer.phase !== undefined ? phaseLabel(transfer.phase) : actionTitle(b));
      var fileCount = totalFiles > 0 ? ' · ' + Math.round(files) + ' of ' + Math.round(totalFiles) + ' files' : '';
      if (transfer.phase === 'copy' && fileCount) detail = fileCount.slice(3);
      else if (total > 0) detail = formatBytes(bytes) + ' of ' + formatBytes(total) + fileCount;
      else if (fileCount) detail = fileCount.slice(3);
      else detail = 'Preparing files…';
      var rate = num(transfer.rate_mib_s);
      if (paused) speed = 'Paused';
      else if (rate > 0) {
        speed = rate.toFixed(1) + ' MiB/s';
        var remaining = total - bytes;
        if (total > 0 && remaining > 0) {
          var seconds = Math.ceil(remaining / (rate * 1048576));
          speed += ' · ~' + Math.ceil(seconds / 60) + ' min left';
        }
      }
    } else {
      // Work under way sweeps the bar; anything else rests it at 0.
      setBar(b || (!paused && verdictPending()) ? null : 0);
      if (paused) { label = 'Transfer paused'; detail = 'Resume when you are ready.'; }
      else if (b) {
        label = actionTitle(b);
        if (b === 'play') detail = 'Waiting for the game to start. This may take up to a minute.';
        else if (b === 'update' && state && state.play_after_update === true) detail = 'The game starts once it is on the latest version.';
        else detail = 'Preparing the operation…';
      } else if (preview) { label = 'Browser preview'; detail = 'Open the desktop launcher to install or play.'; }
      else if (!state) { label = 'Connecting to local launcher'; detail = 'Reading the local installation.'; }
      else if (verdictPending()) { label = CHECKING_CASE[1]; detail = 'Reading the local installation.'; }
      else if (state.configured !== true && state.installed !== true && state.trusted !== false) { label = 'Launcher setup required'; detail = 'This package needs its publisher configuration before installation.'; }
      else if (!hasRoot()) { label = 'Choose an installation folder'; detail = 'Your game files stay in the folder you select.'; }
      else if (state.trusted === false && state.configured === true) { label = 'Choose a matching installation'; detail = 'Choose another folder in Settings to continue.'; }
      else if (state.trusted === false) { label = 'Launcher setup required'; detail = 'Use the complete launcher package to continue.'; }
      else if (state.configured !== true && state.installed !== true) { label = 'Launcher setup required'; detail = 'This package needs its publisher configuration before installation.'; }
      else if (isReady() && state.game_running === true) { label = RUNNING_TITLE; detail = RUNNING_TEXT; }
      else if (isReady()) { label = 'Client ready'; detail = 'Local game files are ready to launch.'; }
      else if (installationError()) { label = 'Installation needs attention'; detail = 'Do what the message says, then select Rescan.'; }
      else if (state.installed === true && state.active !== null && state.active !== undefined) { label = 'Client needs repair'; detail = 'Repair the installed files before you play.'; }
      else if (state.installed === true) { label = 'Installation incomplete'; detail = 'Resume the installation before you play.'; }
      else { label = 'Ready to install'; detail = 'Installs to ' + state.root; }
    }
    setText($('operation-label'), label);
    setText($('progress-percent'), percentText);
    setText($('progress-detail'), detail);
    setText($('progress-speed'), speed);
  }

  function renderFailure() {
    var box = $('failure');
    var issue = currentIssue();
    var retry = $('retry-button');
    if (!issue) {
      show(box, false);
      scrolledFailure = null;
      return;
    }
    var b = busy();
    var info = launcherInfo();
    var rv = readyVersion();
    var needsPublisher = !!state && state.configured !== true && (state.installed !== true || (hasRoot() && state.trusted === false));
    var title, message, technical, scroll = false;
    retry.dataset.restart = '';
    retry.dataset.settings = '';
    retry.dataset.reset = '';
    if (issue.required) {
      title = 'Launcher update required';
      if (rv) message = 'This game update needs the newer launcher, which is ready. Restart the launcher to continue.';
      else if (info.checking === true) message = 'This game update needs a newer launcher. Downloading it now…';
      else if (info.unavailable === true) message = 'This game update needs a newer launcher, which is not available yet. Try again later, or reinstall the launcher from the website.';
      else if (isText(info.error) && info.error) message = 'This game update needs a newer launcher, which could not be fetched yet. Try again, or see Technical details.';
      else message = 'This game update needs a newer launcher. Looking for it now…';
      technical = issue.text + (isText(info.error) && info.error ? '\n\nLauncher update: ' + info.error : '');
      show(retry, !preview && !b && !isRestarting() && info.checking !== true);
      setText(retry, rv ? 'Restart launcher' : 'Try again');
      retry.dataset.restart = rv ? '1' : '';
      retry.dataset.action = issue.action || '';
      scroll = scrolledFailure !== issue;
      scrolledFailure = issue;
    } else if (issue.reset) {
      // The folder bears an installation without its records: a reset
      // installs again, keeping userdata/.
      title = actionTitle(issue.action) + ' could not finish';
      message = 'This folder holds an installation whose records are lost. Reset the installation to install the game again; your userdata folder is kept.';
      technical = issue.text;
      show(retry, !preview && !b && !!state && state.configured === true);
      setText(retry, 'Reset installation');
      retry.dataset.reset = '1';
      retry.dataset.action = '';
    } else if (issue.lasting) {
      // Trying again fails the same way: the worker's reason is the message,
      // and the way on is another folder or setting.
      // Found in the folder with nothing pressed: it is about the folder.
      title = issue.folder ? 'The installation folder cannot be used' : actionTitle(issue.action) + ' could not finish';
      message = cut(issue.reason, 600);
      technical = issue.text;
      show(retry, !preview && !b);
      setText(retry, 'Open Settings');
      retry.dataset.settings = '1';
      retry.dataset.action = '';
    } else if (issue.standing) {
      // The status's own error names the remedy; a rescan shows it mended.
      title = 'The installation needs attention';
      message = cut(issue.text, 600);
      technical = issue.text;
      show(retry, !preview && !b);
      setText(retry, 'Rescan');
      retry.dataset.action = 'status';
    } else if (issue.playCheck) {
      title = 'Could not check for game updates';
      message = 'Tarvenholt needs the latest version to play. Check your connection, then try again.';
      technical = issue.text || 'No further details were supplied.';
      show(retry, !preview && !b);
      setText(retry, 'Try again');
      retry.dataset.action = 'play';
    } else {
      var mismatch = state && state.trusted === false && state.configured === true && !issue.action;
      if (mismatch) {
        title = 'Choose a matching installation';
        message = 'This folder belongs to a different launcher configuration. Choose another folder in Settings.';
      } else if (needsPublisher) {
        title = 'Launcher package is incomplete';
        message = 'The publisher configuration is missing. Install files cannot be downloaded from this package.';
      } else if (issue.action) {
        title = actionTitle(issue.action) + ' could not finish';
        message = issue.action === 'play' ? 'The game did not start. Check the details, then try Play again.' : 'The action did not finish. Check the details, then try again.';
      } else {
        title = 'The launcher needs attention';
        message = 'The action did not finish. Check the details, then try again.';
      }
      technical = issue.text || 'No further details were supplied.';
      show(retry, !!RETRYABLE[issue.action] && !preview && !b);
      setText(retry, 'Try again');
      retry.dataset.action = issue.action || '';
    }
    technical = cut(technical, 6000);
    lastTechnical = technical;
    setText($('failure-title'), title);
    setText($('failure-message'), message);
    setText($('failure-technical'), technical);
    show(box, true);
    if (scroll) box.scrollIntoView({ block: 'nearest' });
  }

  function noticeText() {
    if (!notice) return '';
    var v = notice.version;
    if (notice.kind === 'updated') return 'Launcher updated to ' + v + '.';
    if (notice.kind === 'rolled_back') {
      return 'Launcher ' + v + ' could not start, so your previous launcher was kept. ' +
        (notice.retry ? 'It will be offered once more.' : 'It will not be offered again.');
    }
    return notice.retry
      ? 'Launcher ' + v + ' could not be installed yet. Select Restart to update launcher to try again.'
      : 'Launcher ' + v + ' could not be installed and was skipped. A later update will be offered.';
  }

  function renderLauncher() {
    var info = launcherInfo();
    var rv = readyVersion();
    var b = busy();
    var chip = $('launcher-update-button');
    show(chip, !preview && !!rv);
    chip.setAttribute('aria-disabled', b || isRestarting() ? 'true' : 'false');
    setText(chip, isRestarting() ? 'Restarting launcher…' : 'Restart to update launcher');
    var hint = !rv ? '' : b ? 'Finish the current operation, then restart to update the launcher.' : 'Launcher ' + rv + ' is ready. Restart to finish updating.';
    setText($('launcher-update-hint'), hint);
    chip.title = hint;

    // Without a distribution there is nowhere to look for a launcher update.
    var unconfigured = !!state && state.configured !== true;
    var line = '';
    if (isText(info.version) && info.version) {
      line = 'Launcher ' + info.version + (num(info.build) > 0 ? ' · build ' + info.build : ' · development build');
      if (rv) line += ' · ' + rv + ' ready, restart to install';
      else if (info.checking === true) line += ' · checking for updates…';
      else if (isText(info.error) && info.error) line += ' · last update check failed (see Help)';
      else if (unconfigured) line += ' · setup required';
      else if (info.up_to_date === true) line += ' · up to date';
    }
    setText($('launcher-version'), line);
    var check = $('launcher-check-button');
    show(check, !preview && num(info.build) > 0);
    check.disabled = unconfigured || info.checking === true || !!rv || isRestarting();

    var box = $('launcher-notice');
    var text = noticeText();
    show(box, !!notice);
    box.classList.toggle('warning', !!notice && notice.kind !== 'updated');
    setText($('launcher-notice-text'), text);

    var announce = text || (rv && !isRestarting() ? 'Launcher ' + rv + ' is ready. Select Restart to update launcher.' : '');
    if (announce !== announced) {
      announced = announce;
      $('launcher-announce').textContent = announce;
    }

    if (!currentIssue()) {
      var parts = [];
      if (lastTechnical) parts.push(lastTechnical);
      if (notice && notice.reason) parts.push('Launcher update: ' + notice.reason);
      if (isText(info.error) && info.error) parts.push('Launcher update check: ' + info.error);
      setText($('help-technical'), parts.length ? cut(parts.join('\n\n'), 6000) : 'No recent error.');
    } else {
      setText($('help-technical'), lastTechnical);
    }
  }

  function renderPrefs() {
    var group = $('prefs');
    var prefs = state && isObject(state.prefs) ? state.prefs : null;
    show(group, !preview && !!prefs);
    if (!prefs) return;
    if (!prefsSaving) {
      $('pref-close-to-tray').checked = prefs.close_to_tray === true;
      $('pref-start-with-windows').checked = prefs.start_with_windows === true;
      $('pref-background-updates').checked = prefs.background_updates === true;
      $('pref-notifications').checked = prefs.notifications === true;
      $('pref-speed').value = String(typeof prefs.max_kibps === 'number' ? prefs.max_kibps : 0);
    }
    var noTray = state.tray !== true;
    $('pref-close-to-tray').disabled = noTray;
    show($('pref-close-to-tray-hint'), noTray);
    group.setAttribute('aria-busy', prefsSaving ? 'true' : 'false');
    setText($('prefs-status'), prefsSaving ? 'Saving…' : prefsMessage);
  }

  function renderSettings() {
    var b = busy();
    var locked = settingsLocked();
    var saving = pendingAction === 'save_settings';
    var save = $('settings-save');
    var browse = $('browse-folder-button');
    save.disabled = preview || !!b || pickingFolder;
    browse.disabled = preview || !!b || pickingFolder;
    $('root-input').disabled = !!b || pickingFolder;
    $('settings-cancel').disabled = locked;
    $('settings-close').disabled = locked;
    setText(save, saving ? 'Saving…' : 'Save folder');
    setText(browse, pickingFolder ? 'Choosing…' : 'Browse…');
    var status = $('settings-status');
    show(status, !!b || pickingFolder);
    setText(status, pickingFolder ? 'Choose a folder in the Windows dialog.'
      : saving ? 'Saving your installation folder…'
      : b ? 'Wait for the current operation to finish before changing the folder.' : '');
    renderDefaultRow();

    var crashField = $('crash-reports-field');
    show(crashField, !!(state && state.crash_reports_available === true));
    var box = $('crash-reports-checkbox');
    if (!crashPending) box.checked = !!(state && state.crash_reports === true);
    box.disabled = preview || crashPending;
  }

  function renderDefaultRow() {
    var def = state && isText(state.default_root) ? state.default_root : '';
    var row = $('default-folder-row');
    show(row, !preview && !!def && $('root-input').value.trim() !== def);
    setText($('default-folder-text'), def ? '(' + def + ')' : '');
    $('default-folder-button').disabled = !!busy() || pickingFolder;
  }

  function isGone(el) {
    if (!el || el === document.body) return false;
    if (el.disabled) return true;
    for (var n = el; n; n = n.parentElement) if (n.hidden) return true;
    return false;
  }

  function keepFocus(before) {
    if (!before || before === document.body || before.closest('dialog')) return;
    if (!isGone(before) && document.contains(before)) return;
    var primary = $('primary-button');
    (primary.disabled ? $('settings-button') : primary).focus();
  }

  // ---- news ---------------------------------------------------------------
  function nowSeconds() { return Math.floor(Date.now() / 1000); }
  function currentCards() {
    var now = nowSeconds();
    return feed.cards.filter(function (c) { return c.expires_unix === null || c.expires_unix > now; });
  }
  function isCurrent(id) {
    return currentCards().some(function (c) { return c.id === id; });
  }
  function isStale() { return feed.stale || (feed.receivedAt > 0 && Date.now() - feed.receivedAt > STALE_MS); }

  function storyCard(card) {
    var kind = KINDS[card.kind];
    var button = document.createElement('button');
    button.type = 'button';
    button.className = 'story kind-' + card.kind;
    button.dataset.id = card.id;
    button.setAttribute('aria-label', 'Read ' + kind + ': ' + card.title);
    var media = document.createElement('span');
    media.className = 'story-media kind-' + card.kind;
    if (card.image && /^https?:\/\//.test(card.image) && !failedImages[card.image]) {
      var img = document.createElement('img');
      img.loading = 'lazy';
      img.alt = '';
      // The engine would draw its broken-picture frame over the background.
      img.addEventListener('error', function () {
        failedImages[card.image] = true;
        img.remove();
      });
      img.src = card.image;
      media.appendChild(img);
    }
    var label = document.createElement('span');
    label.className = 'story-kind';
    label.textContent = kind;
    var title = document.createElement('span');
    title.className = 'story-title';
    title.textContent = card.title;
    var summary = document.createElement('span');
    summary.className = 'story-summary';
    summary.textContent = card.summary;
    button.append(media, label, title, summary);
    return button;
  }

  function renderFeed() {
    var cards = currentCards();
    var stale = isStale();
    var featured = cards[0] || null;
    var hero = $('hero');
    hero.classList.toggle('featured', !!featured);
    var storyButton = $('hero-story-button');
    if (featured) {
      setText($('hero-eyebrow'), KINDS[featured.kind].toUpperCase() + ' · FROM THE WEBSITE');
      setText($('hero-title'), featured.title);
      setText($('hero-lede'), featured.summary);
      storyButton.dataset.id = featured.id;
      show(storyButton, !preview);
    } else {
      setText($('hero-eyebrow'), DEFAULT_HERO.eyebrow);
      var title = $('hero-title');
      if (title.dataset.default !== '1') {
        title.textContent = '';
        title.append(DEFAULT_HERO.title[0], document.createElement('br'), DEFAULT_HERO.title[1]);
        title.dataset.default = '1';
      }
      setText($('hero-lede'), DEFAULT_HERO.lede);
      storyButton.dataset.id = '';
      show(storyButton, false);
    }
    if (featured) $('hero-title').dataset.default = '';

    var strip = $('story-strip');
    var focused = document.activeElement;
    var focusedId = focused && strip.contains(focused) ? focused.dataset.id : null;
    strip.textContent = '';
    var refocus = null;
    cards.slice(1).forEach(function (card) {
      var el = storyCard(card);
      strip.appendChild(el);
      if (focusedId !== null && card.id === focusedId) refocus = el;
    });
    if (refocus) refocus.focus();
    show($('feed-empty'), cards.length < 2);

    var refresh = $('refresh-feed-button');
    refresh.disabled = preview || feed.refreshing;
    if (focusedId !== null && !refocus) (refresh.disabled ? $('settings-button') : refresh).focus();

    var line;
    if (preview) line = 'Website updates appear in the desktop launcher.';
    else if (feed.openError) line = feed.openError;
    else if (feed.refreshing) line = 'Refreshing website updates…';
    else if (feed.error) line = cards.length ? 'Website unavailable · showing last saved updates.' : 'Website updates unavailable right now.';
    else if (stale) line = cards.length ? 'Showing last saved updates · live status unavailable.' : 'Website updates are unavailable right now.';
    else if (!feed.seen) line = 'Checking the website for updates…';
    else if (!cards.length) line = 'No website updates are available right now.';
    else line = 'Updates, events and specials from the Tarvenholt website.';
    setText($('feed-state'), line);

    var light = $('realm-light');
    var status = feed.status;
    light.classList.remove('up', 'down', 'unknown');
    if (!stale && !feed.error && !feed.refreshing && isObject(status) && status.available === true) {
      if (status.up === true) {
        light.classList.add('up');
        var players = status.players_online;
        setText($('realm-status-text'), Number.isSafeInteger(players) && players >= 0
          ? 'Realm online · ' + players.toLocaleString() + ' players online' : 'Realm online');
      } else {
        light.classList.add('down');
        setText($('realm-status-text'), 'Realm offline');
      }
    } else {
      light.classList.add('unknown');
      setText($('realm-status-text'), 'Realm status unavailable');
    }
  }

  function validCard(c) {
    return isObject(c) && isText(c.id) && c.id !== '' && Object.prototype.hasOwnProperty.call(KINDS, c.kind) &&
      isText(c.title) && isText(c.summary) &&
      (c.expires_unix === undefined || c.expires_unix === null || (typeof c.expires_unix === 'number' && isFinite(c.expires_unix)));
  }

  // ---- actions ------------------------------------------------------------
  function run(action, fields) {
    if (preview || busy()) return;
    // A rescan looks again: what still stands in the folder's way comes
    // back with its snapshot.
    failure = null;
    pendingAction = action;
    // A resume shows where its pause left off until the run says more; a
    // rescan while paused leaves the paused figures on show.
    var held = hasFigures(transfer) ? pausedOf() : null;
    var resuming = !!held && action === held;
    if (action === 'install' || action === 'update') pausedAction = null;
    if (resuming) transfer = Object.assign({}, transfer, { rate_mib_s: 0 });
    else if (!(held && action === 'status')) transfer = null;
    render();
    try {
      post(action, fields);
    } catch (e) {
      pendingAction = null;
      failure = { action: action, text: e && e.message ? e.message : String(e), playCheck: false, required: false };
      if (action === 'save_settings') showSettingsError(e && e.message ? e.message : 'Could not save that folder. Try again.');
      render();
      if (action === 'save_settings' && $('settings-dialog').open) $('root-input').focus();
    }
  }

  function showSettingsError(text, whole) {
    var el = $('settings-error');
    el.textContent = whole ? text : cut(text, 600);
    show(el, text !== '');
  }

  // `toFolder`: the player came to choose another folder, so the folder
  // field takes the keyboard, not the dialog's first control.
  function openSettings(toFolder) {
    var dialog = $('settings-dialog');
    if (dialog.open || settingsLocked()) return;
    $('root-input').value = hasRoot() ? state.root : '';
    prefsMessage = '';
    showSettingsError('');
    render();
    dialog.showModal();
    if (toFolder === true && !$('root-input').disabled) $('root-input').focus();
    if (bridge && !pendingAction) {
      try { post('settings'); } catch (e) { showSettingsError('Could not read launcher settings. Try reopening Settings.'); }
    }
  }

  function openHelp() {
    var dialog = $('help-dialog');
    if (!dialog.open) dialog.showModal();
    if (bridge && !pendingAction) {
      try { post('settings'); } catch (e) { /* Help works without an answer. */ }
    }
  }

  // The reset's confirmation names what goes and what stays.
  function openReset() {
    var dialog = $('reset-dialog');
    if (dialog.open || preview || busy() || !hasRoot()) return;
    setText($('reset-root'), state.root);
    dialog.showModal();
    $('reset-cancel').focus();
  }

  function confirmReset() {
    $('reset-dialog').close();
    run('install', { reset: true });
  }

  function closeSettings() {
    if (settingsLocked()) return;
    $('settings-dialog').close();
  }

  function restartLauncher() {
    if (preview || busy() || restarting || !readyVersion()) return;
    restarting = true;
    render();
    try { post('restart_launcher'); } catch (e) {
      restarting = false;
      failure = { action: 'restart_launcher', text: e.message || String(e), playCheck: false, required: false };
      render();
    }
  }

  function openStory(id) {
    if (!bridge || !id || !isCurrent(id)) return;
    feed.openError = '';
    try { post('open_story', { id: id }); } catch (e) { feed.openError = OPEN_ERROR; }
    renderFeed();
  }

  function savePrefs() {
    if (preview || !state || !isObject(state.prefs)) return;
    if (prefsSaving) { prefsQueued = true; return; }
    var speed = Number($('pref-speed').value);
    var prefs = {
      max_kibps: isFinite(speed) ? speed : 0,
      close_to_tray: $('pref-close-to-tray').checked,
      start_with_windows: $('pref-start-with-windows').checked,
      background_updates: $('pref-background-updates').checked,
      notifications: $('pref-notifications').checked
    };
    prefsSaving = true;
    prefsMessage = '';
    renderPrefs();
    try { post('save_prefs', { prefs: prefs }); } catch (e) {
      prefsSaving = false;
      prefsMessage = 'Could not save. Try again.';
      renderPrefs();
    }
  }

  // ---- events from the launcher ------------------------------------------
  var handlers = table({
    folder_selected: function (ev) {
      pickingFolder = false;
      if ($('settings-dialog').open) {
        if (isText(ev.error)) showSettingsError(ev.error, true);
        else if (isText(ev.root)) { $('root-input').value = ev.root; showSettingsError(''); }
        render();
        $('browse-folder-button').focus();
      } else render();
    },
    feed_loading: function () { feed.refreshing = true; renderFeed(); },
    feed: function (ev) {
      feed.seen = true;
      var cards = Array.isArray(ev.cards) ? ev.cards.filter(validCard) : [];
      feed.cards = cards.slice(0, 12).map(function (c) {
        return {
          id: c.id, kind: c.kind, title: c.title, summary: c.summary,
          image: isText(c.image) ? c.image : null,
          expires_unix: typeof c.expires_unix === 'number' ? c.expires_unix : null
        };
      });
      var failed = failedImages;
      failedImages = Object.create(null);
      feed.cards.forEach(function (c) { if (c.image && failed[c.image]) failedImages[c.image] = true; });
      feed.status = isObject(ev.status) ? ev.status : null;
      feed.stale = ev.stale === true || ev.last_known === true;
      if (ev.loading !== true && !feed.stale) feed.error = '';
      feed.openError = '';
      feed.refreshing = ev.loading === true;
      if (!feed.refreshing && !feed.stale) feed.receivedAt = Date.now();
      renderFeed();
    },
    feed_error: function (ev) {
      feed.seen = true;
      feed.openError = '';
      feed.error = isText(ev.message) && ev.message ? ev.message : 'Website unavailable';
      feed.stale = true;
      feed.refreshing = false;
      renderFeed();
    },
    launcher_notice: function (ev) {
      if (isText(ev.kind) && NOTICE_KINDS[ev.kind] && isText(ev.version)) {
        notice = { kind: ev.kind, version: cut(ev.version, 40), retry: ev.retry === true, reason: isText(ev.reason) ? cut(ev.reason, 600) : '' };
      } else notice = null;
      render();
    },
    story_open_error: function () { feed.openError = OPEN_ERROR; renderFeed(); },
    crash_reports: function (ev) {
      crashPending = false;
      if (state) state.crash_reports = ev.enabled === true;
      var el = $('crash-reports-error');
      var text = isText(ev.error) && ev.error ? cut(ev.error, 600) : '';
      el.textContent = text;
      show(el, !!text);
      render();
    },
    snapshot: function (ev) {
      if (!isObject(ev.state)) return;
      var before = state && isText(state.busy_action) ? state.busy_action : null;
      var held = pausedOf();
      state = ev.state;
      if (isText(state.busy_action) && state.busy_action !== before) runStarted(state.busy_action, held);
      pausedAction = state.paused_action === 'install' || state.paused_action === 'update' ? state.paused_action : null;
      restarting = isObject(state.launcher) && state.launcher.restarting === true;
      if (pendingAction !== 'save_settings') pendingAction = null;
      if (!isText(state.busy_action)) startingRelease = null;
      if (failure && failure.lasting && !runRefusal()) failure = null;
      render();
      renderFeed();
    },
    progress: function (ev) {
      // A step without figures (the plan, the launch) leaves the figures shown.
      if (!hasFigures(transfer) || hasFigures(ev)) transfer = ev;
      if (ev.phase === 'launch' && isText(ev.release) && ev.release) startingRelease = ev.release;
      render();
    },
    paused: function (ev) {
      answered(ev.action);
      if (ev.action === 'install' || ev.action === 'update') pausedAction = ev.action;
      render();
    },
    result: function (ev) {
      var fields = isObject(ev.fields) ? ev.fields : null;
      var message = fields && isText(fields.message) ? fields.message : '';
      if (ev.action === 'save_prefs') {
        prefsSaving = false;
        prefsMessage = ev.exit === 0 ? 'Saved.' : 'Not saved: ' + (message || 'try again') + '.';
        if (prefsQueued) { prefsQueued = false; savePrefs(); }
        render();
        return;
      }
      answered(ev.action);
      if (ev.exit !== 0) {
        if (ev.action === 'save_settings') {
          showSettingsError(message.trim() ? message : 'Could not save that folder. Check the path and try again.');
          render();
          $('root-input').focus();
          return;
        }
        var technical = fields && Object.keys(fields).length ? JSON.stringify(fields, null, 2) : 'Exit code: ' + ev.exit;
        failure = {
          action: isText(ev.action) ? ev.action : null,
          text: technical,
          playCheck: ev.play === true && ev.action === 'update',
          required: ev.exit === 8 && (ev.action === 'install' || ev.action === 'update'),
          // Refused for a reason no retry mends (the folder, the arguments, the system).
          lasting: !!message && fields !== null && LASTING_CLASSES[fields['class']] === 1,
          reset: ev.action === 'install' && fields !== null && fields['class'] === RESET_CLASS && message.endsWith(RESET_REMEDY),
          reason: message,
          // What the refusal holds for: the folder and the release on show.
          root: state ? state.root : null,
          active: activeOf(state)
        };
      } else {
        failure = null;
        if (ev.action === 'save_settings') $('settings-dialog').close();
        if (ev.action === 'install' || ev.action === 'update') { pausedAction = null; transfer = null; }
        if (ev.action === 'update' && ev.play === true && fields && isText(fields.release) && fields.release) startingRelease = fields.release;
      }
      render();
    }
  });

  // The page's busy mark ends with the answer it waits for; a Save waits for
  // its own, whatever other run ends meanwhile.
  function answered(action) {
    if (pendingAction !== 'save_settings' || action === 'save_settings') pendingAction = null;
  }

  // A run began, the page's own or one the launcher started by itself (a
  // background update, the status refresh after a run). Progress belongs to
  // its run, so the last run's step is not shown under the new one; only a
  // paused transfer's figures stay, through a status run and into its resume.
  // A new run clears the failure on show, except the status refresh that
  // follows the failed run.
  function runStarted(action, held) {
    if (!(held && (action === 'status' || action === held))) transfer = null;
    if (action !== 'status') failure = null;
  }

  window.launcherEvent = function (ev) {
    if (!isObject(ev) || !isText(ev.type) || !handlers[ev.type]) return;
    handlers[ev.type](ev);
  };

  // ---- controls -----------------------------------------------------------
  function on(id, type, fn) { $(id).addEventListener(type, fn); }

  on('settings-button', 'click', openSettings);
  on('empty-settings-link', 'click', openSettings);
  on('change-folder-button', 'click', function () { openSettings(true); });
  on('help-button', 'click', openHelp);
  on('empty-help-link', 'click', openHelp);
  on('help-close', 'click', function () { $('help-dialog').close(); });
  on('reset-cancel', 'click', function () { $('reset-dialog').close(); });
  on('reset-confirm', 'click', confirmReset);
  on('settings-close', 'click', closeSettings);
  on('settings-cancel', 'click', closeSettings);
  on('settings-dialog', 'cancel', function (e) { if (settingsLocked()) e.preventDefault(); });

  on('primary-button', 'click', function () {
    var m = mainAction();
    if (m.settings) openSettings(true);
    else if (m.action) run(m.action);
  });
  on('check-button', 'click', function () { run('status'); });
  on('update-button', 'click', function () { run('update'); });
  on('repair-button', 'click', function () { run('repair'); });
  on('retry-button', 'click', function () {
    var button = $('retry-button');
    if (button.dataset.restart === '1') restartLauncher();
    else if (button.dataset.settings === '1') openSettings(true);
    else if (button.dataset.reset === '1') openReset();
    else if (button.dataset.action) run(button.dataset.action);
  });
  on('pause-button', 'click', function () {
    var b = busy();
    if (pendingAction === 'pause' || (b !== 'install' && b !== 'update')) return;
    pendingAction = 'pause';
    render();
    try { post('pause'); } catch (e) {
      pendingAction = null;
      failure = { action: 'pause', text: e.message || String(e), playCheck: false, required: false };
      render();
    }
  });

  on('browse-folder-button', 'click', function () {
    if (!$('settings-dialog').open || preview || busy() || pickingFolder) return;
    pickingFolder = true;
    showSettingsError('');
    render();
    try { post('browse_folder'); } catch (e) {
      pickingFolder = false;
      showSettingsError('Could not open the folder picker. Try again or enter the path.');
      render();
      $('browse-folder-button').focus();
    }
  });
  on('root-input', 'input', function () { showSettingsError(''); renderDefaultRow(); });
  on('default-folder-button', 'click', function () {
    if (!$('settings-dialog').open || busy() || pickingFolder || !state || !isText(state.default_root)) return;
    $('root-input').value = state.default_root;
    renderDefaultRow();
  });
  on('settings-form', 'submit', function (e) {
    e.preventDefault();
    if (preview || busy() || pickingFolder) return;
    var root = $('root-input').value.trim();
    if (!root) {
      showSettingsError('Enter an installation folder or select Browse.');
      $('root-input').focus();
      return;
    }
    showSettingsError('');
    run('save_settings', { root: root });
  });

  on('refresh-feed-button', 'click', function () {
    if (!bridge || feed.refreshing) return;
    feed.refreshing = true;
    renderFeed();
    try { post('refresh_feed'); } catch (e) {
      feed.refreshing = false;
      feed.error = 'Website unavailable';
      renderFeed();
    }
  });
  on('story-strip', 'click', function (e) {
    var card = e.target.closest('.story');
    if (card) openStory(card.dataset.id);
  });
  on('hero-story-button', 'click', function () { openStory($('hero-story-button').dataset.id); });

  on('launcher-update-button', 'click', restartLauncher);
  on('launcher-check-button', 'click', function () {
    if (preview || $('launcher-check-button').disabled) return;
    try { post('check_launcher_update'); } catch (e) { /* the version line shows the outcome */ }
  });
  ['pref-close-to-tray', 'pref-start-with-windows', 'pref-background-updates', 'pref-notifications', 'pref-speed']
    .forEach(function (id) { on(id, 'change', savePrefs); });
  on('crash-reports-checkbox', 'change', function () {
    var box = $('crash-reports-checkbox');
    if (preview || crashPending) return;
    crashPending = true;
    show($('crash-reports-error'), false);
    render();
    try { post('crash_reports', { enabled: box.checked }); } catch (e) { crashPending = false; render(); }
  });
  on('privacy-link', 'click', function () {
    if (!bridge) return;
    try { post('open_privacy'); } catch (e) { /* nothing to show */ }
  });
  on('launcher-notice-dismiss', 'click', function () {
    notice = null;
    render();
    $('settings-button').focus();
  });

  // A control that takes focus in a scrolled dialog body comes into view
  // with its focus ring (2px at 2px, and a little air): the engine brings
  // only the control's own box into view and would cut the ring at the edge.
  var RING_ROOM = 6;
  function ringInView(el) {
    var body = el.closest('.dialog-body');
    if (!body || document.activeElement !== el) return;
    var top = body.getBoundingClientRect().top + body.clientTop;
    var bottom = top + body.clientHeight;
    var r = el.getBoundingClientRect();
    if (r.top - RING_ROOM < top) body.scrollTop -= top - (r.top - RING_ROOM);
    else if (r.bottom + RING_ROOM > bottom) body.scrollTop += r.bottom + RING_ROOM - bottom;
  }
  document.addEventListener('focusin', function (ev) {
    var el = ev.target;
    if (!el || !el.closest || !el.closest('.dialog-body')) return;
    ringInView(el);
    // The engine's own scroll for the focus may come at its next frame.
    var body = el.closest('.dialog-body');
    function again() { ringInView(el); }
    body.addEventListener('scroll', again, { once: true });
    setTimeout(function () { body.removeEventListener('scroll', again); }, 250);
  });

  // Tab and Shift+Tab stay inside an open dialog and wrap at its ends: the
  // engine would first step out to the page behind it, where nothing shows
  // the focus.
  function tabStops(dialog) {
    return Array.prototype.filter.call(
      dialog.querySelectorAll('button, input, select, textarea, summary, a[href], [tabindex]'),
      function (el) {
        return !el.disabled && el.getAttribute('tabindex') !== '-1' && el.getClientRects().length > 0;
      });
  }
  document.addEventListener('keydown', function (ev) {
    // WebKitGTK names Shift+Tab's key "Unidentified"; its code is still Tab.
    if ((ev.key !== 'Tab' && ev.code !== 'Tab') || ev.altKey || ev.ctrlKey || ev.metaKey) return;
    var dialog = document.querySelector('dialog[open]');
    if (!dialog) return;
    var stops = tabStops(dialog);
    var at = document.activeElement;
    var inside = stops.indexOf(at) >= 0;
    if (!inside && at !== dialog && dialog.contains(at)) return;
    var target = null;
    if (ev.shiftKey && (!inside || at === stops[0])) target = stops[stops.length - 1];
    else if (!ev.shiftKey && (!inside || at === stops[stops.length - 1])) target = stops[0];
    if (!target && stops.length) return;
    ev.preventDefault();
    if (target) target.focus();
  });

  // ---- first view ---------------------------------------------------------
  // The backdrop as the style sheet names it, read without resolving style.
  // The rule's whole text: a shorthand that holds a var() leaves its
  // longhands empty.
  function bodyBackground() {
    for (var i = 0; i < document.styleSheets.length; i += 1) {
      var rules = document.styleSheets[i].cssRules;
      for (var j = 0; j < rules.length; j += 1) {
        var text = rules[j].selectorText === 'body' ? rules[j].style.cssText : '';
        if (/url\(/.test(text)) return text;
      }
    }
    return '';
  }

  // The page stays its background colour until its faces and pictures are
  // in: the player never sees a fallback face or a missing picture. A file
  // that fails holds nothing back.
  function revealWhenDrawn() {
    var shown = false;
    function reveal() {
      if (shown) return;
      shown = true;
      document.documentElement.classList.add('drawn');
    }
    function settled(promise) { return promise.then(function () {}, function () {}); }
    function decoded(img) { return typeof img.decode === 'function' ? settled(img.decode()) : Promise.resolve(); }
    var loaded = new Promise(function (resolve) {
      if (document.readyState === 'complete') resolve();
      else window.addEventListener('load', function () { resolve(); }, { once: true });
    });
    // The pictures decode on the engine's own threads while the first style
    // resolution (which document.fonts asks for) runs here: both start before
    // it, and the backdrop's address comes from the style sheet's rule, not
    // from the resolved style.
    var waits = [loaded];
    Array.prototype.forEach.call(document.images, function (img) { waits.push(decoded(img)); });
    var backdrop = /url\("?([^")]+)"?\)/.exec(bodyBackground());
    if (backdrop) {
      var picture = new Image();
      picture.src = backdrop[1];
      waits.push(decoded(picture));
    }
    document.fonts.forEach(function (face) { waits.push(settled(face.load())); });
    Promise.all(waits).then(reveal);
    // Everything comes from the launcher itself; should a decode never
    // answer, the page still shows soon after it has loaded.
    loaded.then(function () { setTimeout(reveal, 5000); });
  }

  // ---- start --------------------------------------------------------------
  // The launcher hears first: it answers while the page lays itself out.
  if (bridge) {
    try { post('ready'); } catch (e) {
      failure = { action: 'ready', text: e.message || String(e), playCheck: false, required: false };
    }
  }
  revealWhenDrawn();
  render();
  renderFeed();
  setInterval(renderFeed, 60000);
})();
