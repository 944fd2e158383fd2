// The console: one WebSocket to the session (frames, status, events in; commands out), the
// description, the input controls, the run controls, the status and the recording.
import { History, Panel, shortest32 } from './charts.js';

const $ = id => document.getElementById(id);
const base = location.pathname.replace(/[^/]*$/, ''); // /TOKEN/
const state = {
  description: null, history: null, panels: [], status: null, client: 0, paused: true, dirty: false,
  frames: 0, dropped: 0, latencies: [], events: [], errors: [], connected: false, lastValues: {},
};
window.modelhost = state; // for tests and for measuring

let socket;
// Where the server's answer to this page's last command is shown: by the run controls, the
// inputs or the recording.
let lastArea = 'run';
const AREAS = { run: 'run-error', input: 'input-error', record: 'record-error' };
function areaOf(op) { return op === 'set' || op === 'hold' ? 'input' : op === 'record' ? 'record' : 'run'; }
function send(message) {
  if (socket && socket.readyState === WebSocket.OPEN) {
    lastArea = areaOf(message.op);
    socket.send(JSON.stringify(message));
  }
}

function showError(area, text) {
  const box = $(AREAS[area]);
  box.textContent = text;
  box.hidden = false;
}
function clearError(area) { $(AREAS[area]).hidden = true; }

const MAX_STEP = 100000000; // the server's limit of one Step N
const MIN_FACTOR = 1e-6;    // the range of real time's factor, as the server has it
const MAX_FACTOR = 1e6;
const FACTOR_RANGE = `from ${MIN_FACTOR.toFixed(6)} to ${MAX_FACTOR.toLocaleString('en')}`;

// A message of the server (in the command line's words, as `modelhost run` would say it) in
// the page's: no program name, the input and its stimulus as typed here, the caret under it.
export function inPageWords(message) {
  let text = message.replace(/^modelhost: /, '');
  const spec = /^--set ([^=\n]*)=([^\n]*?): at character (\d+): ([^\n]*)(?:\n[^\n]*\n *\^)?$/s.exec(text);
  if (spec) {
    const [, name, typed, at, why] = spec;
    const place = Number(at) - `--set ${name}=`.length; // 1 for the stimulus's first character
    return `${name}: ${why}\n  ${typed}\n  ${' '.repeat(Math.max(0, place - 1))}^ (character ${place})`;
  }
  text = text.replace(/^--set ([^=:\n]*)=?: /, '$1: ');
  text = text.replace(/^--realtime=([^:\n]*): expected a factor from \S+ to \S+/,
    `Speed $1: expected a factor ${FACTOR_RANGE}`);
  text = text.replace(/^step: expected a count of 1 to (\d+) ticks/,
    (all, most) => `Step N: expected a whole number of ticks from 1 to ${Number(most).toLocaleString('en')}`);
  return text;
}

function connect() {
  socket = new WebSocket(`ws://${location.host}${base}ws`);
  socket.binaryType = 'arraybuffer';
  socket.onopen = () => { state.connected = true; };
  socket.onclose = () => { state.connected = false; setState('disconnected'); };
  socket.onmessage = event => {
    if (typeof event.data === 'string') onText(JSON.parse(event.data)); else onFrames(event.data);
  };
}

function onFrames(buffer) {
  const header = new Uint32Array(buffer, 0, 4);
  const columns = header[1], count = header[2];
  state.dropped = new Float64Array(buffer, 16, 1)[0];
  const ticks = new Float64Array(buffer, 24, count);
  const stamps = new Float64Array(buffer, 24 + 8 * count, count);
  const values = new Float32Array(buffer, 24 + 16 * count, count * columns);
  if (!state.history || columns !== state.history.columns) return;
  for (let i = 0; i < count; i++) {
    if (ticks[i] <= state.history.lastTick) state.history.clear(); // a fresh instance starts at tick 0
    state.history.add(ticks[i], values.subarray(i * columns, (i + 1) * columns));
  }
  state.frames += count;
  state.newestStamp = stamps[count - 1];
  const last = values.subarray((count - 1) * columns, count * columns);
  state.description.ports.forEach((p, i) => { state.lastValues[p.name] = last[i]; });
  state.lastTick = ticks[count - 1];
  state.dirty = true;
}

function onText(message) {
  switch (message.type) {
    case 'hello':
      state.client = message.client;
      describe(message.description);
      break;
    case 'status':
      showStatus(message);
      break;
    case 'applied':
      state.events.push(message);
      log(`tick ${message.tick}: ${message.what}${message.input ? ' ' + message.input : ''}` +
          `${message.spec !== undefined ? ' = ' + message.spec : ''}${message.bits ? ` -> ${message.value} (${message.bits})` : ''}`);
      if (message.what === 'fresh instance') {
        state.reinits = [];
        if (state.history) state.history.clear();
        state.lastTick = undefined;
        state.dirty = state.redrawAll = true;
        $('fault').hidden = true;
      }
      // An accepted command clears the error of the one before it in its place.
      if (message.client === state.client) {
        clearError(message.input ? 'input' : message.what.startsWith('record') ? 'record' : 'run');
      }
      if (message.input) {
        const shown = $(`value-${message.input}`);
        if (shown) shown.textContent = message.bits ? `= ${message.value} (binary32 ${message.bits})` : `${message.spec}`;
      }
      break;
    case 'error':
      state.errors.push(message.message);
      showError(/the recording failed/.test(message.message) ? 'record' : lastArea, inPageWords(message.message));
      break;
    case 'fault':
      showFault(message.message);
      log(`tick ${message.tick}: ${message.message}`);
      break;
  }
}

function log(text) {
  const item = document.createElement('li');
  item.textContent = text;
  $('log').append(item);
  $('log').scrollTop = $('log').scrollHeight;
}

function setState(text) {
  $('state').textContent = text;
  $('state').className = `state ${text}`;
}

function showFault(message) {
  $('fault-message').textContent = message;
  $('fault').hidden = false;
}

function describe(description) {
  state.description = description;
  state.reinits = [];
  const period = Number(description.basePeriod);
  state.history = new History(description.ports.length, period);
  $('library').textContent = `${description.library} (version ${description.version})`;
  const models = description.models.map(m =>
    `<tr><td>${m.id}</td><td>${escape(m.name)}</td><td class="num">${m.period}</td><td><code>${m.periodBits}</code></td><td class="num">${m.every}</td></tr>`).join('');
  const groups = ['input', 'output', 'signal'].map(group => {
    const rows = description.ports.filter(p => p.group === group).map(p =>
      `<tr><td>${escape(p.name)}</td><td class="num">${p.modelId}</td><td class="num">${p.blockId}</td><td class="num">${p.kind}</td></tr>`).join('');
    return `<tr><th colspan="4">${group}s</th></tr>${rows}`;
  }).join('');
  $('description').innerHTML =
    `<table id="models"><tr><th>id</th><th>model</th><th>period</th><th>bits</th><th>every</th></tr>${models}</table>` +
    `<table id="ports"><tr><th>port</th><th>model id</th><th>block id</th><th>kind</th></tr>${groups}</table>` +
    `<p>Recorded: ${description.recorded.map(escape).join(', ')}</p>`;
  $('download-mat').hidden = !description.matAvailable;
  const inputs = $('inputs');
  inputs.innerHTML = '';
  for (const port of description.ports.filter(p => p.group === 'input')) {
    const row = document.createElement('div');
    row.className = 'input-row';
    row.innerHTML = `<label for="spec-${port.name}">${escape(port.name)}</label>` +
      `<input id="spec-${port.name}" placeholder="2, step(1,0,1), sine(1,0.5)">` +
      `<button data-set="${port.name}">Set</button><button data-hold="${port.name}">Hold</button>` +
      `<span class="input-value" id="value-${port.name}"></span>`;
    inputs.append(row);
    const field = row.querySelector('input');
    const set = () => send({ op: 'set', input: port.name, spec: field.value });
    field.addEventListener('keydown', e => { if (e.key === 'Enter') set(); });
    row.querySelector('[data-set]').addEventListener('click', set);
    row.querySelector('[data-hold]').addEventListener('click', () => send({ op: 'hold', input: port.name }));
  }
  for (const panel of state.panels) panel.destroy();
  state.panels = [];
  const outputs = description.ports.filter(p => p.group !== 'input').map(p => p.name);
  const ins = description.ports.filter(p => p.group === 'input').map(p => p.name);
  addPanel(outputs.slice(0, 2));
  addPanel(ins);
}

function addPanel(chosen) {
  const panel = new Panel($('panels'), state.description.ports, chosen, state.history, () => state.paused,
    p => { state.panels = state.panels.filter(q => q !== p); });
  panel.reinitTimes = state.reinits;
  state.panels.push(panel);
}

function escape(text) {
  return String(text).replace(/[&<>"']/g, c => `&#${c.charCodeAt(0)};`);
}

function fmtNs(ns) {
  if (ns == null) return '–';
  return ns >= 1e6 ? `${(ns / 1e6).toFixed(2)} ms` : `${(ns / 1e3).toFixed(1)} µs`;
}

function showStatus(s) {
  const wasPaused = state.paused;
  state.status = s;
  state.paused = s.state !== 'running';
  $('zoom-hint').hidden = !state.paused;
  $('speed-now').textContent = s.fast ? 'as fast as possible' : `real time × ${shortest32(Math.fround(s.factor))}`;
  // The factor box follows the session's speed when it changes (from any page), not while typed in.
  const speed = s.fast ? 'fast' : shortest32(Math.fround(s.factor));
  if (speed !== state.shownSpeed && document.activeElement !== $('factor')) {
    state.shownSpeed = speed;
    if (!s.fast) $('factor').value = speed;
  }
  // Lateness is measured in real time only, from a stretch's first figures on.
  const late = s.lateness.count > 0 && !s.fast ? s.lateness : {};
  setState(s.state);
  if (s.fault) showFault(s.fault);
  const me = s.clients.find(c => c.id === s.client);
  if (state.history) state.reinits = s.reinitTicks.map(tick => tick * state.history.period);
  const rows = [
    ['tick', s.tick], ['time', `${s.time} s`],
    ['speed', s.fast ? 'as fast as possible' : `real time × ${shortest32(Math.fround(s.factor))}`],
    ['achieved factor', s.achievedFactor == null ? '–' : s.achievedFactor.toFixed(3)],
    ['ticks per second', s.ticksPerSecond == null ? '–' : Math.round(s.ticksPerSecond).toLocaleString('en')],
    ['lateness median / p99 / max', `${fmtNs(late.medianNs)} / ${fmtNs(late.p99Ns)} / ${fmtNs(late.maxNs)}`],
    ['overruns', s.overruns], ['re-inits', s.reinits],
    ['dropped frames (this page)', me ? me.dropped : 0],
    ['clients (dropped)', s.clients.map(c => `#${c.id}: ${c.dropped}`).join(', ')],
  ];
  $('status').innerHTML = rows.map(([k, v]) => `<tr><td>${k}</td><td class="num" id="status-${k.split(' ')[0]}">${escape(v)}</td></tr>`).join('');
  $('steps').innerHTML = '<tr><th>model</th><th>steps</th><th>median</th><th>p99</th><th>max</th></tr>' +
    s.steps.map(m => `<tr><td>${escape(m.model)}</td><td class="num">${m.steps}</td><td class="num">${fmtNs(m.medianNs)}</td>` +
      `<td class="num">${fmtNs(m.p99Ns)}</td><td class="num">${fmtNs(m.maxNs)}</td></tr>`).join('');
  $('record-state').textContent = s.recording ? `recording from tick ${s.recording.firstTick}` :
    s.lastRecording ? `ticks ${s.lastRecording.firstTick} to ${s.lastRecording.endTick - 1} recorded` : 'no recording';
  $('downloads').style.visibility = s.lastRecording ? 'visible' : 'hidden';
  if (state.paused !== wasPaused) { state.dirty = true; state.redrawAll = state.paused; }
  fetch(`${base}replay.json`).then(r => r.json()).then(r => { $('replay').textContent = r.command; }).catch(() => {});
}

function draw() {
  if (state.dirty && state.history) {
    const all = state.redrawAll;
    for (const panel of state.panels) {
      panel.reinitTimes = state.reinits;
      panel.fast = !!(state.status && state.status.fast);
      panel.update(all);
    }
    state.redrawAll = false;
    state.dirty = false;
    if (state.newestStamp) {
      // From the tick's completion on the server to its point drawn here.
      state.latencies.push(performance.timeOrigin + performance.now() - state.newestStamp);
      if (state.latencies.length > 100000) state.latencies.splice(0, 50000);
      state.newestStamp = 0;
    }
  }
  requestAnimationFrame(draw);
}

for (const [id, message] of [
  ['start', { op: 'start' }], ['pause', { op: 'pause' }], ['step1', { op: 'step', count: 1 }], ['reinit', { op: 'reinit' }],
  ['stop', { op: 'stop' }], ['fresh', { op: 'fresh' }], ['fresh-after-fault', { op: 'fresh' }], ['fast', { op: 'speed', fast: true }],
  ['record-start', { op: 'record', on: true }], ['record-stop', { op: 'record', on: false }],
]) {
  $(id).addEventListener('click', () => send(message));
}
$('stepN').addEventListener('click', () => {
  const text = $('step-count').value.trim();
  const count = /^[0-9]+$/.test(text) ? Number(text) : NaN;
  if (!(count >= 1 && count <= MAX_STEP)) {
    showError('run', `Step N: expected a whole number of ticks from 1 to ${MAX_STEP.toLocaleString('en')}` +
      (text === '' ? '' : `, not ${text}`));
    return;
  }
  send({ op: 'step', count });
});
$('realtime').addEventListener('click', () => {
  const text = $('factor').value.trim();
  const factor = Number(text);
  // What is no number here (a hex float such as 0x1p+1) goes to the server's reader.
  if (text === '' || (!Number.isNaN(factor) && !(factor >= MIN_FACTOR && factor <= MAX_FACTOR))) {
    showError('run', `Speed ${text}: expected a factor ${FACTOR_RANGE} (2 runs twice as fast as the wall clock)`);
    return;
  }
  send({ op: 'speed', factor: text });
});
$('add-panel').addEventListener('click', () => addPanel([]));
window.addEventListener('resize', () => state.panels.forEach(p => p.resize()));

connect();
requestAnimationFrame(draw);
