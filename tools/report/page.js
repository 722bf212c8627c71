// The live page of a run or a fleet: a row per device, the selected device's track over a time
// range coloured by speed, a replay of it, its events as markers on the track and rows of one
// timeline, and the module's side (boots, LEDs, SMS, watchdog) when the server has the module
// root. It asks the server for what is new every second and
// draws on one canvas, so a week of reports draws as fast as an hour.
'use strict';

const POLL_MS = 1000;
const MODULE_POLL_MS = 2000;
const HOUR = 3600e3;
const RANGES = {'1h': HOUR, '24h': 24 * HOUR, '7d': 7 * 24 * HOUR};
// Speed bands in km/h, slowest first; a segment takes the band of the point it ends at.
const BANDS = [
  {below: 5, color: '#8a8f98', label: 'under 5 km/h'},
  {below: 30, color: '#2e8b57', label: '5 – 30 km/h'},
  {below: 60, color: '#1f6fd1', label: '30 – 60 km/h'},
  {below: 90, color: '#e67e22', label: '60 – 90 km/h'},
  {below: Infinity, color: '#d0312d', label: '90 km/h and more'},
];
const UNKNOWN_SPEED = {color: '#5b4a8a', label: 'speed unknown'};
// A point of /api/track: [id, fixMs, lat, lon, speedKmh, course, receivedMs, late].
const ID = 0, FIX = 1, LAT = 2, LON = 3, SPEED = 4, COURSE = 5, RECEIVED = 6, LATE = 7;

const $ = id => document.getElementById(id);
const statusEl = $('status');
const hook = {drawnPoints: 0, devicesListed: 0, selected: null, total: 0, reduced: false,
              replayMs: null, replayIndex: -1};
window.__trackerPage = hook;

let config = {tiles: '', module: false, silenceSeconds: 300, maxPoints: 5000, lateSeconds: 60};
const view = readHash();
const fleet = {devices: [], byImei: new Map(), serverMs: Date.now(), rows: new Map(),
               markers: new Map()};
// The selected device's track: `base` covers the whole range (reduced by the server when long),
// `detail` a part of it asked again at full resolution after zooming in.
let track = null;
let trackSeq = 0;  // answers of an older request than the latest are dropped
let requested = null;  // the device whose track was last asked for

// The page's state lives in the address's fragment, so a view can be shared and reloaded.
function readHash() {
  const p = new URLSearchParams(location.hash.slice(1));
  return {imei: p.get('imei') || null, range: p.get('range') || (p.get('from') ? 'custom' : '24h'),
          from: p.get('from'), to: p.get('to'), q: p.get('q') || '', sort: p.get('sort') || 'imei',
          play: Number(p.get('play')) || 0, at: p.get('at'),
          // An event to show once the events are in: as a click on its row, or on its marker.
          event: p.has('event') ? Number(p.get('event')) : null,
          eventMarker: p.has('eventMarker') ? Number(p.get('eventMarker')) : null,
          map: (p.get('map') || '').split(',').map(Number).filter(n => !isNaN(n))};
}

function writeHash() {
  const p = new URLSearchParams();
  if (view.imei) p.set('imei', view.imei);
  if (view.range !== '24h') p.set('range', view.range);
  if (view.range === 'custom') {
    if (view.from) p.set('from', view.from);
    if (view.to) p.set('to', view.to);
  }
  if (view.q) p.set('q', view.q);
  if (view.sort !== 'imei') p.set('sort', view.sort);
  history.replaceState(null, '', '#' + p.toString());
}

function el(tag, attrs = {}, text) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
  if (text !== undefined) e.textContent = text;
  return e;
}

function fmt(v, digits) { return v === null || v === undefined ? '–' : v.toFixed(digits); }
function isoMs(iso) { return iso ? Date.parse(iso) : null; }
function utcText(ms) {
  return ms === null || ms === undefined || isNaN(ms) ? '–'
      : new Date(ms).toISOString().replace('T', ' ').replace(/\.\d+Z$/, ' UTC');
}
function ago(ms) {
  if (ms === null) return '–';
  const s = Math.max(0, Math.round((fleet.serverMs - ms) / 1000));
  if (s < 60) return s + ' s';
  if (s < 3600) return Math.floor(s / 60) + ' min';
  if (s < 86400) return Math.floor(s / 3600) + ' h';
  return Math.floor(s / 86400) + ' d';
}
function bandOf(speed) {
  if (speed === null || speed === undefined) return BANDS.length;
  return BANDS.findIndex(b => speed < b.below);
}
function mark(name, value) { document.body.dataset[name] = String(value); }

// ---- the map ----

const map = L.map('map', {attributionControl: false, worldCopyJump: false, preferCanvas: true});
const renderer = L.canvas({padding: 0.3});
map.setView([20, 0], 2);
// The grid lies under the tracks.
map.createPane('grid').style.zIndex = 350;
L.control.scale({imperial: false, maxWidth: 160}).addTo(map);

// A grid of meridians and parallels, spaced to show a handful of lines at any zoom, for the
// default map without tiles.
const grid = L.layerGroup();
const STEPS = [30, 10, 5, 2, 1, 0.5, 0.2, 0.1, 0.05, 0.02, 0.01, 0.005, 0.002, 0.001, 0.0005,
               0.0002, 0.0001];
function drawGrid() {
  grid.clearLayers();
  const b = map.getBounds();
  const span = Math.max(b.getNorth() - b.getSouth(), (b.getEast() - b.getWest()) / 2);
  const step = STEPS.find(s => span / s >= 4) || STEPS[STEPS.length - 1];
  const digits = Math.max(0, Math.ceil(-Math.log10(step)));
  const south = Math.max(-85, Math.floor(b.getSouth() / step) * step);
  const north = Math.min(85, Math.ceil(b.getNorth() / step) * step);
  const west = Math.floor(b.getWest() / step) * step;
  const east = Math.ceil(b.getEast() / step) * step;
  const lines = [];
  // Labels are numbers made here, never text from a report.
  const label = (at, text, anchor, align) => L.marker(at, {interactive: false, keyboard: false,
      pane: 'grid', icon: L.divIcon({className: 'grid-label' + (align ? ' grid-label-' + align : ''),
                                     html: text, iconSize: [70, 14], iconAnchor: anchor})});
  for (let lat = south; lat <= north + step / 2; lat += step) {
    lines.push([[lat, west], [lat, east]]);
    grid.addLayer(label([lat, b.getEast()], lat.toFixed(digits) + '°', [74, 14], 'right'));
  }
  for (let lon = west; lon <= east + step / 2; lon += step) {
    lines.push([[south, lon], [north, lon]]);
    grid.addLayer(label([b.getSouth(), lon], lon.toFixed(digits) + '°', [-4, 30]));
  }
  grid.addLayer(L.polyline(lines, {interactive: false, weight: 1, color: '#9aa7b4', opacity: .6,
                                   pane: 'grid'}));
  gridLegend.textContent = 'grid ' + step + '°';
}
const gridLegend = el('div', {class: 'leaflet-control grid-label'});
const GridLegend = L.Control.extend({onAdd: () => gridLegend});

// One polyline per speed band (each a set of runs) and one for the gaps: a handful of layers
// however long the track, each given all its points by one setLatLngs.
const bandLines = BANDS.concat([UNKNOWN_SPEED]).map(b =>
    L.polyline([], {renderer, color: b.color, weight: 4, opacity: .95, interactive: false,
                    smoothFactor: 1}).addTo(map));
const gapLine = L.polyline([], {renderer, color: '#8a8f98', weight: 2, dashArray: '6 6',
                                interactive: false}).addTo(map);
const replayMarker = L.circleMarker([0, 0], {renderer, radius: 8, color: '#111', weight: 2,
                                             fillColor: '#ffd400', fillOpacity: 1,
                                             interactive: false});

const Legend = L.Control.extend({onAdd() {
  const box = el('div', {class: 'legend', id: 'legend'});
  for (const b of BANDS.concat([UNKNOWN_SPEED])) {
    const line = el('div');
    const sw = el('i');
    sw.style.background = b.color;
    line.append(sw, document.createTextNode(b.label));
    box.appendChild(line);
  }
  const gap = el('div');
  gap.append(el('i', {class: 'gap'}), document.createTextNode('gap in the reports'));
  box.appendChild(gap);
  L.DomEvent.disableClickPropagation(box);
  return box;
}});
new Legend({position: 'bottomleft'}).addTo(map);

// The points drawn now: the base track with the detailed part put in place of what it covers.
function drawnPoints() {
  if (!track) return [];
  const d = track.detail;
  if (!d) return track.base;
  const before = track.base.filter(p => p[FIX] < d.fromMs);
  const after = track.base.filter(p => p[FIX] > d.toMs);
  return before.concat(d.points, after);
}

// Two fixes further apart than ten times the usual interval (and a minute at least) are a gap:
// the line does not pretend the device drove straight between them.
function gapMs(points) {
  if (points.length < 3) return Infinity;
  const steps = [];
  for (let i = 1; i < points.length; i++) steps.push(points[i][FIX] - points[i - 1][FIX]);
  steps.sort((a, b) => a - b);
  return Math.max(60e3, 10 * steps[steps.length >> 1]);
}

function redrawTrack() {
  const points = drawnPoints();
  const runs = bandLines.map(() => []);
  const gaps = [];
  const gap = gapMs(track && !track.reduced ? points : (track ? track.base : []));
  let run = null, runBand = -1;
  for (let i = 0; i < points.length; i++) {
    const p = points[i];
    if (p[LAT] === null || p[LON] === null) continue;
    const at = [p[LAT], p[LON]];
    if (i === 0) {
      run = [at];
      runBand = bandOf(p[SPEED]);
      runs[runBand].push(run);
      continue;
    }
    const prev = points[i - 1];
    if (p[FIX] - prev[FIX] > gap) {
      gaps.push([[prev[LAT], prev[LON]], at]);
      run = [at];
      runBand = bandOf(p[SPEED]);
      runs[runBand].push(run);
      continue;
    }
    const band = bandOf(p[SPEED]);
    if (band !== runBand) {
      // The new band's run starts where the last one ended, so the line stays unbroken.
      run = [[prev[LAT], prev[LON]]];
      runBand = band;
      runs[band].push(run);
    }
    run.push(at);
  }
  bandLines.forEach((line, b) => line.setLatLngs(runs[b]));
  gapLine.setLatLngs(gaps);
  hook.drawnPoints = points.length;
  mark('drawnPoints', points.length);
  if (points.length) {
    mark('firstPointMs', points[0][FIX]);
    mark('lastPointMs', points[points.length - 1][FIX]);
  }
  updateReplayRange(points);
  placeEvents();
}

function trackBounds(points) {
  const b = L.latLngBounds([]);
  for (const p of points) if (p[LAT] !== null) b.extend([p[LAT], p[LON]]);
  return b;
}

// A popup for the fix nearest a click, when one is within a few pixels of it.
map.on('click', e => {
  const points = drawnPoints();
  let best = null, bestD = 100;  // squared pixels
  const c = e.containerPoint;
  for (const p of points) {
    if (p[LAT] === null) continue;
    const q = map.latLngToContainerPoint([p[LAT], p[LON]]);
    const d = (q.x - c.x) ** 2 + (q.y - c.y) ** 2;
    if (d < bestD) { bestD = d; best = p; }
  }
  if (best) L.popup({offset: [0, -2]}).setLatLng([best[LAT], best[LON]])
      .setContent(pointPopup(best)).openOn(map);
});

// Late: forwarded from the backlog, stored after a report of a newer fix. The server says so of
// the points it answers; appended ones are judged again against what the page already has.
function isLate(p) { return Boolean(p[LATE]); }

// Popup content is built as elements, never as markup.
function pointPopup(p) {
  const box = el('div', {class: 'point-popup'});
  const dl = el('dl');
  const row = (k, v) => { dl.append(el('dt', {}, k), el('dd', {}, v)); };
  row('time', utcText(p[FIX]));
  row('speed', fmt(p[SPEED], 1) + ' km/h');
  row('course', fmt(p[COURSE], 1) + '°');
  row('fix', fmt(p[LAT], 5) + ', ' + fmt(p[LON], 5));
  row('received', utcText(p[RECEIVED]));
  box.appendChild(dl);
  if (isLate(p)) box.appendChild(el('div', {class: 'late'}, 'late: came from the backlog'));
  return box;
}

// ---- events: markers on the track and one timeline ----

const EVENTS_POLL_MS = 5000;
const EVENT_COLOURS = {
  'boot-start': '#2e8b57', 'boot-end': '#b3261e', 'sms-in': '#1f6fd1', 'sms-out': '#5b8fd6',
  'command': '#7b3fa0', 'update': '#e67e22', 'watchdog': '#8b0000', 'fix-lost': '#555',
  'fix-regained': '#1a9f47', 'gap': '#8a8f98', 'late': '#a15c00',
};
const EVENT_NAMES = {
  'boot-start': 'boot', 'boot-end': 'boot end', 'sms-in': 'SMS in', 'sms-out': 'SMS out',
  'command': 'command', 'update': 'update', 'watchdog': 'watchdog', 'fix-lost': 'fix lost',
  'fix-regained': 'fix regained', 'gap': 'gap', 'late': 'backlog',
};
const events = {list: [], markers: [], rows: [], imei: null, loadedAt: -Infinity, selected: -1,
                seq: 0, omitted: 0};
const eventLayer = L.layerGroup().addTo(map);
hook.events = events;

async function loadEvents() {
  if (!track) return;
  const seq = ++events.seq;
  const imei = track.imei;
  events.loadedAt = performance.now();
  let url = '/api/events?imei=' + imei + '&from=' + encodeURIComponent(new Date(track.fromMs).toISOString());
  if (!track.live) url += '&to=' + encodeURIComponent(new Date(track.toMs).toISOString());
  const a = await getJson(url);
  if (seq !== events.seq || !track || track.imei !== imei) return;
  const same = events.imei === imei && a.events.length === events.list.length &&
               a.events.every((e, i) => e.at === events.list[i].at && e.kind === events.list[i].kind);
  events.imei = imei;
  events.omitted = a.omitted;
  if (same) return;
  events.list = a.events;
  events.selected = -1;
  renderTimeline();
  placeEvents();
  if (view.event !== null) {
    const row = events.rows[view.event];
    view.event = null;
    if (row) row.click();
  }
  if (view.eventMarker !== null) {
    const m = events.markers[view.eventMarker];
    view.eventMarker = null;
    if (m) m.fire('click');
  }
}

// Where the track was at `ms`: between the fixes around it, or at the nearer end outside them.
function trackPositionAt(ms) {
  const pts = replay.points;
  if (!pts.length) return null;
  if (ms <= pts[0][FIX]) return [pts[0][LAT], pts[0][LON]];
  const last = pts[pts.length - 1];
  if (ms >= last[FIX]) return [last[LAT], last[LON]];
  let lo = 0, hi = pts.length - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (pts[mid][FIX] <= ms) lo = mid; else hi = mid - 1;
  }
  const p = pts[lo], q = pts[Math.min(lo + 1, pts.length - 1)];
  const f = q[FIX] > p[FIX] ? (ms - p[FIX]) / (q[FIX] - p[FIX]) : 0;
  return [p[LAT] + f * (q[LAT] - p[LAT]), p[LON] + f * (q[LON] - p[LON])];
}

function eventPopup(e) {
  const box = el('div', {class: 'point-popup'});
  box.appendChild(el('strong', {}, EVENT_NAMES[e.kind] + (e.step ? ': ' + e.step : '')));
  const dl = el('dl');
  const row = (k, v) => { dl.append(el('dt', {}, k), el('dd', {}, v)); };
  row('time', utcText(e.at));
  if (e.device !== undefined) row('device time', deviceTime(e.device));
  if (e.end !== undefined) row('until', utcText(e.end));
  box.append(dl, el('div', {}, e.text));
  return box;
}

// A marker per event at the track's position at its time; none without a track.
function placeEvents() {
  eventLayer.clearLayers();
  events.markers = [];
  events.list.forEach((e, i) => {
    const at = trackPositionAt(e.at);
    if (!at) { events.markers.push(null); return; }
    const m = L.circleMarker(at, {renderer, radius: 6, color: '#fff', weight: 2,
                                  fillColor: EVENT_COLOURS[e.kind] || '#234', fillOpacity: 1});
    // The map stays centred on the marker a row's click chose.
    m.bindPopup(() => eventPopup(e), {offset: [0, -4], autoPan: false});
    m.on('click', ev => {
      if (ev.originalEvent) L.DomEvent.stopPropagation(ev);
      m.openPopup();
      selectEventRow(i, true);
      mark('eventMarkerClicked', i);
    });
    m.on('popupopen', () => mark('eventPopup', i));
    eventLayer.addLayer(m);
    events.markers.push(m);
  });
  const placed = events.markers.filter(m => m).length;
  hook.eventMarkers = placed;
  mark('eventMarkers', placed);
}

function selectEventRow(i, scroll) {
  const old = events.rows[events.selected];
  if (old) old.classList.remove('selected');
  events.selected = i;
  const row = events.rows[i];
  if (!row) return;
  row.classList.add('selected');
  if (scroll) row.scrollIntoView({block: 'nearest'});
  mark('eventSelected', i);
}

// The timeline, newest first; a row's click centres the map on its marker and opens its popup.
function renderTimeline() {
  const body = $('event-rows');
  body.textContent = '';
  events.rows = [];
  const kinds = new Set();
  const order = events.list.map((e, i) => i).reverse();
  for (const i of order) {
    const e = events.list[i];
    kinds.add(e.kind);
    const tr = el('tr', {'data-event': String(i), 'data-kind': e.kind});
    const kind = el('td', {class: 'kind'});
    const sw = el('i', {class: 'swatch'});
    sw.style.background = EVENT_COLOURS[e.kind] || '#234';
    kind.append(sw, document.createTextNode(EVENT_NAMES[e.kind] + (e.step ? ': ' + e.step : '')));
    tr.append(el('td', {class: 'time'}, utcText(e.at)), kind, el('td', {}, e.text),
              el('td', {}, e.source));
    tr.addEventListener('click', () => {
      selectEventRow(i, false);
      const m = events.markers[i];
      if (!m) return;
      map.setView(m.getLatLng(), Math.max(map.getZoom(), 15), {animate: false});
      m.openPopup();
      const c = map.getCenter();
      mark('eventCentred', i);
      mark('mapLat', c.lat.toFixed(6));
      mark('mapLon', c.lng.toFixed(6));
      mark('eventLat', m.getLatLng().lat.toFixed(6));
      mark('eventLon', m.getLatLng().lng.toFixed(6));
    });
    events.rows[i] = tr;
    body.appendChild(tr);
  }
  if (!events.list.length) {
    const tr = el('tr');
    tr.appendChild(el('td', {colspan: '4', class: 'empty'}, 'no events in the range'));
    body.appendChild(tr);
  }
  $('events-count').textContent = '(' + events.list.length + ' in the range' +
      (events.omitted ? ', ' + events.omitted + ' older left out' : '') + ')';
  hook.eventRows = events.list.length;
  mark('events', events.list.length);
  mark('eventKinds', [...kinds].sort().join(','));
  mark('eventsOmitted', events.omitted);
}

// ---- the fleet ----

function dotOnline(d) {
  if (typeof d.online === 'boolean') return d.online;
  const at = isoMs(d.lastReceivedAt || (d.last && d.last.receivedAt));
  return at !== null && fleet.serverMs - at <= config.silenceSeconds * 1000;
}

function lastSeenMs(d) { return isoMs(d.lastReceivedAt || (d.last && d.last.receivedAt)); }

function sortedFiltered() {
  const q = view.q.trim();
  const list = q ? fleet.devices.filter(d => d.imei.includes(q)) : fleet.devices.slice();
  if (view.sort === 'seen') list.sort((a, b) => (lastSeenMs(b) || 0) - (lastSeenMs(a) || 0));
  else if (view.sort === 'reports') list.sort((a, b) => b.reports - a.reports);
  else list.sort((a, b) => (a.imei < b.imei ? -1 : a.imei > b.imei ? 1 : 0));
  return list;
}

function rowFor(imei) {
  let r = fleet.rows.get(imei);
  if (r) return r;
  const row = el('div', {class: 'row', role: 'option', 'data-imei': imei});
  r = {row, dot: el('span', {class: 'dot'}), imei: el('span', {class: 'imei'}, imei),
       seen: el('span', {class: 'seen'}), speed: el('span', {class: 'speed'}),
       reports: el('span', {class: 'reports'})};
  row.append(r.dot, r.imei, r.seen, r.speed, r.reports);
  row.addEventListener('click', () => select(imei, true));
  fleet.rows.set(imei, r);
  return r;
}

function renderFleet() {
  const list = sortedFiltered();
  const box = $('rows');
  const wanted = new Set(list.map(d => d.imei));
  for (const [imei, r] of fleet.rows) if (!wanted.has(imei) && r.row.parentNode) r.row.remove();
  let online = 0;
  for (const d of fleet.devices) if (dotOnline(d)) online++;
  list.forEach((d, i) => {
    const r = rowFor(d.imei);
    const on = dotOnline(d);
    r.dot.className = 'dot' + (on ? ' online' : '');
    r.dot.title = on ? 'online' : 'offline';
    r.seen.textContent = ago(lastSeenMs(d));
    r.seen.title = utcText(lastSeenMs(d));
    r.speed.textContent = d.lastFix ? fmt(d.lastFix.speedKmh, 0) + ' km/h' : '–';
    r.reports.textContent = String(d.reports);
    r.row.classList.toggle('selected', d.imei === view.imei);
    if (box.children[i] !== r.row) box.insertBefore(r.row, box.children[i] || null);
  });
  $('fleet-count').textContent = fleet.devices.length === 0 ? 'no reports yet'
      : fleet.devices.length + ' devices, ' + online + ' online' +
        (view.q ? ' · ' + list.length + ' match' : '');
  hook.devicesListed = list.length;
  mark('devicesListed', list.length);
  mark('devices', fleet.devices.length);
}

// Every device's last fix as a dot on the map; the selected one on top and larger.
function renderMarkers() {
  for (const d of fleet.devices) {
    const f = d.lastFix;
    if (!f || f.lat === null) continue;
    let m = fleet.markers.get(d.imei);
    if (!m) {
      m = L.circleMarker([f.lat, f.lon], {renderer, radius: 5, color: '#fff', weight: 2,
                                          fillColor: '#234', fillOpacity: 1});
      m.on('click', () => select(d.imei, true));
      m.addTo(map);
      fleet.markers.set(d.imei, m);
    }
    m.setLatLng([f.lat, f.lon]);
    const sel = d.imei === view.imei;
    m.setStyle({radius: sel ? 8 : 5, fillColor: sel ? '#d0312d' : dotOnline(d) ? '#1a9f47' : '#6b7885'});
    if (sel) m.bringToFront();
    // Tooltip content given as an element, never as markup.
    const tip = el('span', {}, d.imei + ' · ' + utcText(isoMs(f.utc)) + ' · ' +
                               fmt(f.speedKmh, 1) + ' km/h');
    if (m.getTooltip()) m.setTooltipContent(tip);
    else m.bindTooltip(tip, {direction: 'top', offset: [0, -8]});
  }
}

function fixText(p) {
  if (!p) return ['no reports', ''];
  if (p.fix === null) return ['no sentence yet', 'fix-no'];
  return p.fix ? ['fix', 'fix-yes'] : ['no fix', 'fix-no'];
}

function renderDetail() {
  const box = $('detail');
  const d = fleet.byImei.get(view.imei);
  if (!d) { box.hidden = true; return; }
  box.hidden = false;
  box.textContent = '';
  box.appendChild(el('h2', {class: 'detail-imei'}, d.imei));
  const dl = el('dl');
  const row = (k, v, cls) => { dl.append(el('dt', {}, k), el('dd', cls ? {class: cls} : {}, v)); };
  const [ft, fc] = fixText(d.last);
  const lf = d.lastFix;
  row('state', ft, fc + ' state');
  row('reports', String(d.reports), 'count-reports');
  row('malformed', String(d.malformed), d.malformed > 0 ? 'bad count-malformed' : 'count-malformed');
  row('copies', String(d.duplicates || 0), 'count-duplicates');
  row('speed', lf ? fmt(lf.speedKmh, 1) + ' km/h' : '–', 'last-speed');
  row('course', lf ? fmt(lf.course, 1) + '°' : '–', 'last-course');
  row('last fix', lf ? utcText(isoMs(lf.utc)) : '–', 'wide last-time');
  row('position', lf ? fmt(lf.lat, 5) + ', ' + fmt(lf.lon, 5) : '–', 'wide last-position');
  row('received', d.last ? utcText(isoMs(d.last.receivedAt)) : '–', 'wide last-received');
  row('drawn', track && track.imei === d.imei ? drawnText() : '…', 'wide count-fixes');
  box.appendChild(dl);
  const ex = el('div', {class: 'exports'});
  const range = track && track.imei === d.imei
      ? '?from=' + encodeURIComponent(new Date(track.fromMs).toISOString()) + '&to=' +
        encodeURIComponent(new Date(track.toMs).toISOString()) : '';
  for (const [ext, name] of [['gpx', 'GPX'], ['geojson', 'GeoJSON'], ['csv', 'CSV'], ['kml', 'KML']])
    ex.appendChild(el('a', {href: '/export/' + d.imei + '.' + ext + range}, name));
  box.appendChild(ex);
}

function drawnText() {
  return hook.drawnPoints + (track.reduced ? ' of ' + track.total + ' (reduced)' : '');
}

function select(imei, fit) {
  if (requested === imei) {
    if (fit) fitTrack();
    return;
  }
  view.imei = imei;
  requested = imei;
  writeHash();
  hook.selected = imei;
  mark('selected', imei);
  renderFleet();
  renderMarkers();
  renderDetail();
  loadTrack(true).catch(showError);
}

function showError(e) { statusEl.textContent = 'server not reachable (' + e.message + '), retrying'; }

// ---- the track over a range ----

// The range asked for: a span ending at the device's last fix (live: new fixes extend it), or
// fixed ends.
function rangeQuery(d) {
  if (view.range === 'custom' && view.from && view.to) {
    return {fromMs: isoMs(view.from), toMs: isoMs(view.to), live: false};
  }
  const span = RANGES[view.range] || RANGES['24h'];
  const end = isoMs(d.lastUtc || (d.lastFix && d.lastFix.utc)) || fleet.serverMs;
  return {fromMs: end - span, toMs: end, live: true, span};
}

function trackUrl(imei, fromMs, toMs, afterId) {
  let url = '/api/track?imei=' + imei + '&from=' + encodeURIComponent(new Date(fromMs).toISOString());
  if (toMs !== null) url += '&to=' + encodeURIComponent(new Date(toMs).toISOString());
  url += '&max=' + config.maxPoints;
  if (afterId !== undefined) url += '&afterId=' + afterId;
  return url;
}

async function loadTrack(fit) {
  const d = fleet.byImei.get(view.imei);
  if (!d) return;
  const seq = ++trackSeq;
  const q = rangeQuery(d);
  const t = await getJson(trackUrl(d.imei, q.fromMs, q.live ? null : q.toMs));
  if (seq !== trackSeq) return;
  track = {imei: d.imei, fromMs: q.fromMs, toMs: isoMs(t.to) || q.toMs, live: q.live, span: q.span,
           base: t.points, detail: null, lastId: t.lastId, total: t.total, reduced: t.reduced,
           newestFixMs: t.points.length ? t.points[t.points.length - 1][FIX] : -Infinity};
  hook.total = t.total;
  hook.reduced = t.reduced;
  mark('trackTotal', t.total);
  mark('trackReduced', t.reduced);
  mark('trackFromMs', track.fromMs);
  mark('trackToMs', track.toMs);
  hook.replayMs = null;
  redrawTrack();
  renderDetail();
  // A view given in the address ("map=lat,lon,zoom") wins over the track's bounds, once.
  if (view.map.length === 3) {
    map.setView([view.map[0], view.map[1]], view.map[2]);
    view.map = [];
  } else if (fit) {
    fitTrack();
  }
  if (!document.body.dataset.firstTrackMs) mark('firstTrackMs', performance.now().toFixed(1));
  loadEvents().catch(showError);
  if (view.at) {
    setReplay(isoMs(view.at));
    view.at = null;
  }
  if (view.play) {
    $('replay-speed').value = String(view.play);
    view.play = 0;
    play(true);
  }
}

function fitTrack() {
  const b = trackBounds(drawnPoints());
  if (b.isValid()) map.fitBounds(b, {padding: [30, 30], maxZoom: 16});
}

// New fixes since the last answer, put in fix-time order (a late one from the backlog may fall
// before the newest); a live range drops what slid out of its span. An answer after a row knows
// only the fixes stored after it: in the order they were stored, each is late when its fix is
// more than lateSeconds older than the newest fix the page had before it.
async function appendTrack() {
  if (!track) return;
  const seq = trackSeq;
  let added = 0;
  for (let round = 0; round < 20; round++) {
    const t = await getJson(trackUrl(track.imei, track.fromMs, track.live ? null : track.toMs,
                                     track.lastId));
    if (seq !== trackSeq) return;
    if (t.points.length === 0) break;
    const newest = track.base.length ? track.base[track.base.length - 1][FIX] : -Infinity;
    let sorted = true;
    for (const p of t.points.slice().sort((a, b) => a[ID] - b[ID])) {
      if (track.newestFixMs - p[FIX] > config.lateSeconds * 1000) p[LATE] = true;
      track.newestFixMs = Math.max(track.newestFixMs, p[FIX]);
    }
    for (const p of t.points) {
      if (p[FIX] < newest) sorted = false;
      track.base.push(p);
    }
    if (!sorted) track.base.sort((a, b) => a[FIX] - b[FIX] || a[ID] - b[ID]);
    added += t.points.length;
    let maxId = track.lastId;
    for (const p of t.points) maxId = Math.max(maxId, p[ID]);
    const full = t.points.length >= config.maxPoints;
    track.lastId = full ? maxId : Math.max(maxId, t.lastId);
    if (!full) break;
  }
  if (!added) return;
  if (track.live) {
    const end = track.base[track.base.length - 1][FIX];
    track.toMs = Math.max(track.toMs, end);
    track.fromMs = track.toMs - track.span;
    let cut = 0;
    while (cut < track.base.length && track.base[cut][FIX] < track.fromMs) cut++;
    if (cut) track.base.splice(0, cut);
  }
  track.total += added;
  hook.total = track.total;
  mark('trackTotal', track.total);
  mark('trackToMs', track.toMs);
  redrawTrack();
}

// After zooming into a reduced track, the visible part is asked again at full resolution.
let detailTimer = null;
map.on('moveend', () => {
  if (!track || !track.reduced) return;
  clearTimeout(detailTimer);
  detailTimer = setTimeout(loadDetail, 250);
});

async function loadDetail() {
  if (!track || !track.reduced) return;
  const bounds = map.getBounds();
  const base = track.base;
  let first = -1, last = -1;
  for (let i = 0; i < base.length; i++) {
    const p = base[i];
    if (p[LAT] !== null && bounds.contains([p[LAT], p[LON]])) {
      if (first < 0) first = i;
      last = i;
    }
  }
  const wasDetailed = track.detail !== null;
  if (first < 0 || (first === 0 && last === base.length - 1)) {
    if (wasDetailed) { track.detail = null; redrawTrack(); renderDetail(); }
    return;
  }
  const fromMs = base[Math.max(0, first - 1)][FIX], toMs = base[Math.min(base.length - 1, last + 1)][FIX];
  const d = track.detail;
  if (d && d.fromMs <= fromMs && d.toMs >= toMs && !d.reduced) return;
  const seq = trackSeq;
  const t = await getJson(trackUrl(track.imei, fromMs, toMs));
  if (seq !== trackSeq || !track) return;
  track.detail = {fromMs, toMs, points: t.points, reduced: t.reduced};
  mark('detailPoints', t.points.length);
  mark('detailFromMs', fromMs);
  mark('detailToMs', toMs);
  redrawTrack();
  renderDetail();
}

// ---- the range picker ----

function isoInput(ms) { return new Date(ms).toISOString().slice(0, 19); }

function setupRange() {
  const pick = $('range-pick');
  const custom = document.querySelector('#range .custom');
  pick.value = view.range in RANGES || view.range === 'custom' ? view.range : '24h';
  const showCustom = () => {
    custom.hidden = pick.value !== 'custom';
    if (pick.value === 'custom' && !$('range-from').value && track) {
      $('range-from').value = isoInput(track.fromMs);
      $('range-to').value = isoInput(track.toMs);
    }
  };
  if (view.range === 'custom') {
    if (view.from) $('range-from').value = isoInput(isoMs(view.from));
    if (view.to) $('range-to').value = isoInput(isoMs(view.to));
  }
  showCustom();
  pick.addEventListener('change', () => {
    showCustom();
    if (pick.value === 'custom') return;
    view.range = pick.value;
    writeHash();
    loadTrack(true).catch(showError);
  });
  $('range-apply').addEventListener('click', () => {
    const from = Date.parse($('range-from').value + 'Z'), to = Date.parse($('range-to').value + 'Z');
    if (isNaN(from) || isNaN(to) || to <= from) {
      statusEl.textContent = 'the range needs a start before its end';
      return;
    }
    view.range = 'custom';
    view.from = new Date(from).toISOString();
    view.to = new Date(to).toISOString();
    writeHash();
    loadTrack(true).catch(showError);
  });
}

// ---- replay ----

const replay = {timer: null, points: [], index: -1, following: true, lastTick: 0};
const slider = $('replay-slider');

function updateReplayRange(points) {
  replay.points = points.filter(p => p[LAT] !== null);
  const pts = replay.points;
  if (!pts.length) {
    slider.min = slider.max = slider.value = 0;
    $('replay-info').textContent = 'no track';
    $('replay-info').className = 'empty';
    if (map.hasLayer(replayMarker)) replayMarker.remove();
    return;
  }
  const wasAt = hook.replayMs;
  slider.min = String(Math.floor(pts[0][FIX] / 1000));
  slider.max = String(Math.ceil(pts[pts.length - 1][FIX] / 1000));
  setReplay(wasAt === null || replay.following ? Infinity : wasAt);
}

// The marker at the last fix at or before `ms`, with its time, speed and course.
function setReplay(ms) {
  const pts = replay.points;
  if (!pts.length) return;
  ms = Math.max(pts[0][FIX], Math.min(ms, pts[pts.length - 1][FIX]));
  let lo = 0, hi = pts.length - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (pts[mid][FIX] <= ms) lo = mid; else hi = mid - 1;
  }
  const p = pts[lo];
  replay.index = lo;
  replay.following = lo === pts.length - 1 && replay.timer === null;
  hook.replayMs = ms;
  hook.replayIndex = lo;
  slider.value = String(Math.round(ms / 1000));
  replayMarker.setLatLng([p[LAT], p[LON]]);
  if (!map.hasLayer(replayMarker)) replayMarker.addTo(map);
  replayMarker.bringToFront();
  const info = $('replay-info');
  info.className = isLate(p) ? 'late' : '';
  info.textContent = utcText(p[FIX]) + ' · ' + fmt(p[SPEED], 1) + ' km/h · ' + fmt(p[COURSE], 0) +
                     '°' + (isLate(p) ? ' · late' : '');
  mark('replayMs', Math.round(ms));
  mark('replayIndex', lo);
  mark('replayLat', p[LAT]);
  mark('replayLon', p[LON]);
  mark('replayFixMs', p[FIX]);
}

function play(on) {
  clearInterval(replay.timer);
  replay.timer = null;
  $('play').innerHTML = on ? '&#10074;&#10074;' : '&#9654;';
  $('play').setAttribute('aria-label', on ? 'pause' : 'play');
  mark('replayPlaying', on);
  if (!on || !replay.points.length) return;
  const pts = replay.points;
  // Playing from the end starts again at the beginning.
  if (hook.replayMs === null || hook.replayMs >= pts[pts.length - 1][FIX]) setReplay(pts[0][FIX]);
  replay.lastTick = performance.now();
  replay.timer = setInterval(() => {
    const now = performance.now();
    const speed = Number($('replay-speed').value) || 1;
    const ms = hook.replayMs + (now - replay.lastTick) * speed;
    replay.lastTick = now;
    setReplay(ms);
    if (ms >= replay.points[replay.points.length - 1][FIX]) play(false);
  }, 100);
}

$('play').addEventListener('click', () => play(replay.timer === null));
slider.addEventListener('input', () => setReplay(Number(slider.value) * 1000));

// ---- polling ----

async function getJson(url) {
  const r = await fetch(url, {cache: 'no-store'});
  if (!r.ok) throw new Error(url.split('?')[0] + ': ' + r.status);
  return r.json();
}

let firstList = true;
async function pollReports() {
  try {
    const s = await getJson('/api/devices');
    fleet.serverMs = isoMs(s.serverTime) || Date.now();
    fleet.devices = s.devices;
    fleet.byImei = new Map(s.devices.map(d => [d.imei, d]));
    if (s.devices.length && !fleet.byImei.has(view.imei)) {
      view.imei = (sortedFiltered()[0] || s.devices[0]).imei;
    }
    if (view.imei && requested !== view.imei) select(view.imei, true);
    renderFleet();
    renderMarkers();
    if (firstList && s.devices.length) {
      firstList = false;
      mark('firstListMs', performance.now().toFixed(1));
    }
    if (track && track.imei === view.imei) await appendTrack();
    if (track && performance.now() - events.loadedAt > EVENTS_POLL_MS) await loadEvents();
    renderDetail();
    statusEl.textContent = s.total + ' reports stored' +
        (s.malformedWithoutImei ? ', ' + s.malformedWithoutImei + ' malformed without IMEI' : '') +
        (track && track.reduced ? ' · track reduced to ' + hook.drawnPoints + ' of ' + track.total +
                                  ' fixes, zoom in for all' : '') +
        ' · updated ' + new Date().toLocaleTimeString();
    mark('synced', s.total);
  } catch (e) {
    statusEl.textContent = 'server not reachable (' + e.message + '), retrying';
  }
  setTimeout(pollReports, POLL_MS);
}

$('search').value = view.q;
$('sort').value = view.sort;
$('search').addEventListener('input', () => { view.q = $('search').value; writeHash(); renderFleet(); });
$('sort').addEventListener('change', () => { view.sort = $('sort').value; writeHash(); renderFleet(); });
setupRange();

// ---- the module ----

// Device seconds as "2h 03m 04s".
function deviceTime(s) {
  if (s === null || s === undefined) return '–';
  const h = Math.floor(s / 3600), m = Math.floor(s / 60) % 60, sec = Math.floor(s % 60);
  return (h ? h + 'h ' : '') + (h || m ? String(m).padStart(2, '0') + 'm ' : '') +
         String(sec).padStart(2, '0') + 's';
}

function fillTable(id, rows, empty) {
  const body = document.querySelector('#' + id + ' tbody');
  body.textContent = '';
  if (rows.length === 0) {
    const tr = el('tr');
    tr.appendChild(el('td', {colspan: '5', class: 'empty'}, empty));
    body.appendChild(tr);
    return;
  }
  for (const cells of rows) {
    const tr = el('tr');
    for (const c of cells) tr.appendChild(el('td', {}, c));
    body.appendChild(tr);
  }
}

// The share of each pixel column of [0, end] during which a line was high: level changes in
// time order, the level before the first change low.
function litShares(changes, end, columns) {
  const lit = new Float64Array(columns);
  const per = end / columns;
  const add = (a, b) => {
    a = Math.max(0, a);
    b = Math.min(end, b);
    if (b <= a) return;
    let c = Math.min(columns - 1, Math.floor(a / per));
    while (a < b && c < columns) {
      const edge = Math.min(b, (c + 1) * per);
      lit[c] += edge - a;
      a = edge;
      c++;
    }
  };
  for (let k = 0; k < changes.length; k++) {
    const [t, level] = changes[k];
    if (level !== 1) continue;
    add(t, k + 1 < changes.length ? changes[k + 1][0] : end);
  }
  for (let c = 0; c < columns; c++) lit[c] = Math.min(1, lit[c] / per);
  return lit;
}

// The two LEDs over device time up to the module's latest time, each pixel column as tall as
// the share of its time the LED was lit, with the boots as ticks.
function drawLeds(m) {
  const canvas = $('leds');
  const w = canvas.clientWidth, h = canvas.clientHeight;
  const ratio = window.devicePixelRatio || 1;
  canvas.width = Math.round(w * ratio);
  canvas.height = Math.round(h * ratio);
  const g = canvas.getContext('2d');
  g.scale(ratio, ratio);
  g.clearRect(0, 0, w, h);
  const left = 125, right = w - 10, end = Math.max(m.now ?? m.lastTime ?? 0, 1);
  const columns = Math.max(1, Math.round((right - left) * ratio));
  const x = t => left + (right - left) * (t / end);
  const rows = [['GPIO7', 'fix LED', '#1a7f37'], ['GPIO6', 'transmission LED', '#1f6fd1']];
  g.font = '12px system-ui, sans-serif';
  rows.forEach(([line, label, color], i) => {
    const y = 10 + i * 34, barH = 24;
    g.fillStyle = '#555';
    g.fillText(label, 4, y + 16);
    g.fillStyle = '#eee';
    g.fillRect(left, y, right - left, barH);
    const shares = litShares(m.leds[line] || [], end, columns);
    g.fillStyle = color;
    const colW = (right - left) / columns;
    for (let c = 0; c < columns; c++) {
      if (shares[c] <= 0) continue;
      const hh = Math.max(1 / ratio, shares[c] * barH);
      g.fillRect(left + c * colW, y + barH - hh, colW, hh);
    }
  });
  g.fillStyle = '#b3261e';
  for (const b of m.boots) if (b.start !== null) g.fillRect(x(b.start), 80, 1, 12);
  g.fillStyle = '#555';
  g.fillText('boots', 4, 91);
  // A few ticks of device time along the axis.
  g.fillStyle = '#777';
  for (let k = 0; k <= 4; k++) {
    const t = end * k / 4, text = deviceTime(t), tx = x(t);
    g.fillRect(tx, 96, 1, 4);
    const tw = g.measureText(text).width;
    g.fillText(text, Math.min(Math.max(left, tx - tw / 2), right - tw), 114);
  }
  $('leds-range').textContent = '(device time 0 – ' + deviceTime(end) + ', ' + m.boots.length +
      ' boots; bar height: share of the time lit)';
  mark('ledEnd', end);
}

async function pollModule() {
  try {
    const m = await getJson('/api/module');
    drawLeds(m);
    const boots = m.boots.slice(-200).reverse().map(b => [String(b.n), deviceTime(b.start),
        b.end === null ? 'running' : deviceTime(b.end), b.image, b.reason || '–']);
    fillTable('boots', boots, 'no boot recorded');
    fillTable('sms', m.sms.slice(-200).reverse().map(s => [deviceTime(s.at),
        s.dir === 'in' ? 'in' : 'out', s.peer, s.text]), 'no SMS');
    fillTable('watchdog', m.starvations.slice(-200).reverse().map(s => [deviceTime(s.at), s.text]),
              'never starved');
  } catch (e) {
    // The next poll tries again.
  }
  setTimeout(pollModule, MODULE_POLL_MS);
}

getJson('/api/config').then(cfg => {
  config = Object.assign(config, cfg);
  config.maxPoints = Math.min(5000, config.maxPoints || 5000);
  if (cfg.tiles) {
    L.tileLayer(cfg.tiles, {maxZoom: 19}).addTo(map);
  } else {
    grid.addTo(map);
    new GridLegend({position: 'bottomright'}).addTo(map);
    map.on('moveend', drawGrid);
    drawGrid();
  }
  if (cfg.module) {
    $('module').hidden = false;
    document.body.classList.add('with-module');
    pollModule();
  }
  pollReports();
}).catch(e => { statusEl.textContent = 'server not reachable (' + e.message + ')'; });
