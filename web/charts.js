// Strip charts of the session's ports: the history of frames the server sent, and panels of
// uPlot charts over it. Values are binary32 as the server sent them; a value a line cannot
// show is marked on the panel's edge in its series' colour, as modelhost's plots mark them:
// +inf a triangle on the top edge, -inf a triangle on the bottom edge, NaN a cross on the
// bottom edge. Re-inits are dashed grey vertical lines.
import uPlot from './uPlot.esm.js';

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
        panel.raw.forEach((values, i) => {
          ctx.fillStyle = ctx.strokeStyle = COLOURS[i % COLOURS.length];
          const times = u.data[0];
          for (let k = 0; k < values.length; k++) {
            const v = values[k];
            if (Number.isFinite(v)) continue;
            const x = u.valToPos(times[k], 'x', true);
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
          u.setScale('x', { min: min + shift, max: max + shift });
        }, { passive: false });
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
    this.raw = [];
    this.reinitTimes = [];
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
      scales: { x: { time: false } },
      axes: [{ label: 's' }, {}],
      cursor: { drag: { x: true, y: false } },
      series: [{ label: 'time' }, ...chosen.map((p, i) => ({
        label: p.name, stroke: COLOURS[i % COLOURS.length], width: 1.5, paths: stepped, points: { show: false },
      }))],
      plugins: [markersPlugin(this)],
    }, [[], ...chosen.map(() => [])], this.plotElement);
    this.update(true);
  }
  // Draws the last `span` seconds (running) or the whole history (paused, zoomable).
  update(all = false, span = 10) {
    const columns = this.columns();
    const latest = this.history.lastTick * this.history.period;
    const { times, series } = all ? this.history.window(columns) : this.history.window(columns, latest - span);
    this.raw = series;
    const shown = series.map(values => values.map(v => (Number.isFinite(v) ? v : null)));
    const x = this.paused() && this.plot.scales.x.min != null ? { min: this.plot.scales.x.min, max: this.plot.scales.x.max } : null;
    this.plot.setData([times, ...shown], !x);
    if (x && !all) this.plot.setScale('x', x);
  }
  resize() { this.plot.setSize({ width: Math.max(300, this.element.clientWidth - 10), height: 220 }); }
  destroy() { this.plot.destroy(); this.element.remove(); }
}
