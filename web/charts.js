// Strip charts of the session's ports: the history of frames the server sent, and panels of
// uPlot charts over it. Values are binary32 as the server sent them; a value a line cannot
// show is marked on the panel's edge in its series' colour, as modelhost's plots mark them:
// +inf a triangle on the top edge, -inf a triangle on the bottom edge, NaN a cross on the
// bottom edge. Re-inits are dashed grey vertical lines.
import uPlot from './uPlot.esm.js';

// The shortest decimal that reads back as this binary32 (as modelhost writes them).
export function shortest32(value) {
  if (!Number.isFinite(value)) return Number.isNaN(value) ? 'nan' : value > 0 ? 'inf' : '-inf';
  if (value === 0) return Object.is(value, -0) ? '-0' : '0';
  for (let digits = 1; digits < 9; digits++) {
    const text = value.toPrecision(digits);
    if (Math.fround(Number(text)) === value) return String(Number(text));
  }
  return String(Number(value.toPrecision(9)));
}

// Per pixel column the lowest and the highest value of each series, in the order they came,
// at the column's first and last time: a line through them keeps every peak of the frames,
// which every n-th frame would not. Fewer frames than twice the columns pass unchanged.
export function decimate(times, series, from, to, columns) {
  const n = times.length;
  if (n <= 2 * columns || !(to > from)) return { times, series };
  const outTimes = [];
  const out = series.map(() => []);
  const scale = columns / (to - from);
  for (let i = 0; i < n;) {
    const column = Math.floor((times[i] - from) * scale);
    let j = i + 1;
    while (j < n && Math.floor((times[j] - from) * scale) === column) j++;
    if (j - i <= 2) {
      for (let k = i; k < j; k++) {
        outTimes.push(times[k]);
        series.forEach((values, c) => out[c].push(values[k]));
      }
    } else {
      outTimes.push(times[i], times[j - 1]);
      series.forEach((values, c) => {
        let low = null, high = null, lowAt = 0, highAt = 0;
        for (let k = i; k < j; k++) {
          const v = values[k];
          if (v === null) continue;
          if (low === null || v < low) { low = v; lowAt = k; }
          if (high === null || v > high) { high = v; highAt = k; }
        }
        if (lowAt <= highAt) out[c].push(low, high); else out[c].push(high, low);
      });
    }
    i = j;
  }
  return { times: outTimes, series: out };
}

// An axis as wide as its longest label (uPlot's fixed width cuts the digits off on the left).
function fittedSize(u, values, axisIndex, cycle) {
  const axis = u.axes[axisIndex];
  if (cycle > 1) return axis._size;
  let size = axis.ticks.size + axis.gap + 4;
  const longest = (values || []).reduce((a, v) => (String(v).length > a.length ? String(v) : a), '');
  if (longest) {
    u.ctx.save();
    u.ctx.font = axis.font[0];
    size += u.ctx.measureText(longest).width / devicePixelRatio;
    u.ctx.restore();
  }
  return Math.ceil(size);
}

// Room between the time axis's ticks for labels of that many digits, so they never run together.
function timeSpace(u, axisIndex, min, max) {
  const magnitude = Math.max(Math.abs(min), Math.abs(max), 1);
  const digits = Math.floor(Math.log10(magnitude)) + 1;
  return 24 + 8 * (digits + Math.floor((digits - 1) / 3) + 3);
}

const COLOURS = ['#1f77b4', '#d62728', '#2ca02c', '#ff7f0e', '#9467bd', '#8c564b', '#e377c2', '#17becf'];

export class History {
  constructor(columns, period, capacity = 65536) {
    this.columns = columns;
    this.period = period;
    this.capacity = capacity;
    this.clear();
  }
  clear() {
    this.count = 0; // frames ever added
    this.ticks = new Float64Array(this.capacity);
    this.values = new Float32Array(this.capacity * this.columns);
    this.reinits = [];
  }
  add(tick, row) {
    const slot = this.count % this.capacity;
    this.ticks[slot] = tick;
    this.values.set(row, slot * this.columns);
    this.count++;
  }
  get size() { return Math.min(this.count, this.capacity); }
  get lastTick() { return this.count ? this.ticks[(this.count - 1) % this.capacity] : -1; }
  // The time of the n-th newest frame (the oldest held when there are fewer).
  recentTime(n) {
    if (!this.count) return 0;
    const back = Math.min(n, this.size);
    return this.ticks[(this.count - back) % this.capacity] * this.period;
  }
  // Frames with a time in [from, to] (seconds), as times and per chosen column.
  window(columns, from = -Infinity, to = Infinity) {
    const n = this.size;
    const first = this.count - n;
    let lo = 0;
    // The ring is sorted by tick; search for the first frame at or after `from`.
    let a = 0, b = n;
    while (a < b) {
      const m = (a + b) >> 1;
      if (this.ticks[(first + m) % this.capacity] * this.period < from) a = m + 1; else b = m;
    }
    lo = a;
    const times = [];
    const series = columns.map(() => []);
    for (let i = lo; i < n; i++) {
      const slot = (first + i) % this.capacity;
      const t = this.ticks[slot] * this.period;
      if (t > to) break;
      times.push(t);
      for (let c = 0; c < columns.length; c++) series[c].push(this.values[slot * this.columns + columns[c]]);
    }
    return { times, series };
  }
}

function markersPlugin(panel) {
  return {
    hooks: {
      draw: [u => {
        const ctx = u.ctx;
        const { left, top, width, height } = u.bbox;
        ctx.save();
        ctx.beginPath();
        ctx.rect(left, top, width, height);
        ctx.clip();
        // re-inits
        ctx.strokeStyle = '#888';
        ctx.setLineDash([5, 4]);
        ctx.lineWidth = 1;
        for (const t of panel.reinitTimes) {
          const x = u.valToPos(t, 'x', true);
          if (x < left || x > left + width) continue;
          ctx.beginPath(); ctx.moveTo(x, top); ctx.lineTo(x, top + height); ctx.stroke();
        }
        ctx.setLineDash([]);
        const s = 6 * devicePixelRatio;
        panel.marks.forEach((marks, i) => {
          ctx.fillStyle = ctx.strokeStyle = COLOURS[i % COLOURS.length];
          for (const [t, v] of marks) {
            const x = u.valToPos(t, 'x', true);
            if (x < left - s || x > left + width + s) continue;
            ctx.beginPath();
            if (v === Infinity) {
              ctx.moveTo(x - s / 2, top + s); ctx.lineTo(x + s / 2, top + s); ctx.lineTo(x, top); ctx.fill();
            } else if (v === -Infinity) {
              ctx.moveTo(x - s / 2, top + height - s); ctx.lineTo(x + s / 2, top + height - s); ctx.lineTo(x, top + height); ctx.fill();
            } else {
              const y = top + height - s / 2;
              ctx.lineWidth = 1.5;
              ctx.moveTo(x - s / 2, y - s / 2); ctx.lineTo(x + s / 2, y + s / 2);
              ctx.moveTo(x + s / 2, y - s / 2); ctx.lineTo(x - s / 2, y + s / 2); ctx.stroke();
            }
          }
        });
        ctx.restore();
      }],
      ready: [u => {
        // The wheel pans the time axis of a paused chart.
        u.over.addEventListener('wheel', e => {
          if (!panel.paused()) return;
          e.preventDefault();
          const { min, max } = u.scales.x;
          const shift = (max - min) * 0.1 * Math.sign(e.deltaY || e.deltaX);
          panel.zoomTo(min + shift, max + shift);
        }, { passive: false });
        // A double-click shows everything again.
        u.over.addEventListener('dblclick', () => { panel.zoom = null; panel.update(true); });
      }],
      setSelect: [u => {
        // A drag zooms into what it covered (drawn again from the frames of that stretch).
        if (u.select.width > 2) {
          panel.zoomTo(u.posToVal(u.select.left, 'x'), u.posToVal(u.select.left + u.select.width, 'x'));
        }
        u.setSelect({ left: 0, top: 0, width: 0, height: 0 }, false);
      }],
    },
  };
}

export class Panel {
  constructor(container, ports, chosen, history, paused, onRemove) {
    this.ports = ports;
    this.history = history;
    this.paused = paused;
    this.chosen = new Set(chosen);
    this.marks = []; // per series: [time, value] of each value a line cannot show
    this.reinitTimes = [];
    this.zoom = null; // [from, to] while a paused panel is zoomed
    this.fast = false; // the session runs as fast as possible
    this.element = document.createElement('div');
    this.element.className = 'panel';
    const choices = document.createElement('div');
    choices.className = 'ports';
    for (const port of ports) {
      const label = document.createElement('label');
      const box = document.createElement('input');
      box.type = 'checkbox';
      box.checked = this.chosen.has(port.name);
      box.dataset.port = port.name;
      box.addEventListener('change', () => {
        if (box.checked) this.chosen.add(port.name); else this.chosen.delete(port.name);
        this.build();
      });
      label.append(box, ` ${port.name}`);
      choices.append(label);
    }
    const remove = document.createElement('button');
    remove.textContent = 'Remove panel';
    remove.addEventListener('click', () => { this.destroy(); onRemove(this); });
    choices.append(remove);
    this.plotElement = document.createElement('div');
    this.element.append(choices, this.plotElement);
    container.append(this.element);
    this.build();
  }
  columns() { return this.ports.filter(p => this.chosen.has(p.name)).map(p => p.column); }
  build() {
    if (this.plot) this.plot.destroy();
    const chosen = this.ports.filter(p => this.chosen.has(p.name));
    const stepped = uPlot.paths.stepped({ align: 1 });
    const width = Math.max(300, this.element.clientWidth - 10);
    this.plot = new uPlot({
      width, height: 220,
      // The time axis spans the frames drawn, no more (uPlot rounds it out to whole steps).
      scales: { x: { time: false, range: (u, min, max) => (max > min ? [min, max] : [min - 0.5, min + 0.5]) } },
      axes: [{ label: 's', space: timeSpace, size: fittedSize }, { size: fittedSize }],
      cursor: { drag: { x: true, y: false, setScale: false } },
      series: [{ label: 'time', value: (u, v) => (v == null ? '–' : String(v)) }, ...chosen.map((p, i) => ({
        label: p.name, stroke: COLOURS[i % COLOURS.length], width: 1.5, paths: stepped, points: { show: false },
        value: (u, v) => (v == null ? '–' : shortest32(v)),
      }))],
      plugins: [markersPlugin(this)],
    }, [[], ...chosen.map(() => [])], this.plotElement);
    this.update(true);
  }
  // Running: the last `span` seconds, or as fast as possible (each frame thousands of ticks
  // apart) the last thousand frames. Paused: the whole history, or
  // the stretch zoomed into. More frames than pixels are drawn as their lows and highs.
  update(all = false, span = 10) {
    if (!this.paused()) this.zoom = null;
    else if (all) this.zoom = null;
    const columns = this.columns();
    const latest = this.history.lastTick * this.history.period;
    const [from, to] = this.zoom ? this.zoom
      : this.paused() ? [-Infinity, Infinity]
      : [this.fast ? Math.min(latest - span, this.history.recentTime(1000)) : latest - span, Infinity];
    const { times, series } = this.history.window(columns, from, to);
    this.marks = series.map(values => {
      const marks = [];
      values.forEach((v, k) => { if (!Number.isFinite(v)) marks.push([times[k], v]); });
      return marks;
    });
    const finite = series.map(values => values.map(v => (Number.isFinite(v) ? v : null)));
    const first = times.length ? times[0] : 0, last = times.length ? times[times.length - 1] : 0;
    const shown = decimate(times, finite, this.zoom ? from : first, this.zoom ? to : last, Math.max(1, this.plot.bbox.width / devicePixelRatio));
    this.plot.setData([shown.times, ...shown.series], !this.zoom);
    if (this.zoom) this.plot.setScale('x', { min: from, max: to });
  }
  zoomTo(from, to) {
    if (!(to > from)) return;
    this.zoom = [from, to];
    this.update(false);
  }
  resize() { this.plot.setSize({ width: Math.max(300, this.element.clientWidth - 10), height: 220 }); }
  destroy() { this.plot.destroy(); this.element.remove(); }
}
