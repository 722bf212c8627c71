// The live page of a run: each device's track on a map, its last position and counts, and the
// module's side (boots, LEDs, SMS, watchdog) when the server has the module root. It asks the
// server for what is new every second; nothing here needs a reload.
'use strict';

const COLORS = ['#d0312d', '#1f6fd1', '#2e8b57', '#8e44ad', '#e67e22', '#16a085'];
const POLL_MS = 1000;
const MODULE_POLL_MS = 2000;

const devices = new Map();  // imei -> {color, line, marker, after, count, card, fitted}
const statusEl = document.getElementById('status');

const map = L.map('map', {attributionControl: false, worldCopyJump: false});
map.setView([20, 0], 2);
// The grid lies under the tracks.
map.createPane('grid').style.zIndex = 350;
L.control.scale({imperial: false, maxWidth: 160}).addTo(map);

function el(tag, attrs = {}, text) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
  if (text !== undefined) e.textContent = text;
  return e;
}

function fmt(v, digits) { return v === null || v === undefined ? '–' : v.toFixed(digits); }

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
  const opts = {className: 'grid-line', interactive: false, weight: 1, color: '#9aa7b4',
                pane: 'grid'};
  // Labels are numbers made here, never text from a report.
  const label = (at, text, anchor, align) => L.marker(at, {interactive: false, keyboard: false,
      pane: 'grid', icon: L.divIcon({className: 'grid-label' + (align ? ' grid-label-' + align : ''),
                                     html: text, iconSize: [70, 14], iconAnchor: anchor})});
  for (let lat = south; lat <= north + step / 2; lat += step) {
    grid.addLayer(L.polyline([[lat, west], [lat, east]], opts));
    grid.addLayer(label([lat, b.getEast()], lat.toFixed(digits) + '°', [74, 14], 'right'));
  }
  for (let lon = west; lon <= east + step / 2; lon += step) {
    grid.addLayer(L.polyline([[south, lon], [north, lon]], opts));
    grid.addLayer(label([b.getSouth(), lon], lon.toFixed(digits) + '°', [-4, 30]));
  }
  gridLegend.textContent = 'grid ' + step + '°';
}
const gridLegend = el('div', {class: 'leaflet-control grid-label'});
const GridLegend = L.Control.extend({onAdd: () => gridLegend});

function timeText(p) { return p && p.utc ? p.utc.replace('T', ' ').replace('Z', ' UTC') : '–'; }

function fixText(p) {
  if (!p) return ['no reports', ''];
  if (p.fix === null) return ['no sentence yet', 'fix-no'];
  return p.fix ? ['fix', 'fix-yes'] : ['no fix', 'fix-no'];
}

function deviceFor(imei) {
  let d = devices.get(imei);
  if (d) return d;
  const color = COLORS[devices.size % COLORS.length];
  const line = L.polyline([], {color, weight: 3, opacity: .9, smoothFactor: 0, noClip: true,
                               className: 'track track-' + imei});
  line.addTo(map);
  const marker = L.circleMarker([0, 0], {radius: 7, color: '#fff', weight: 2, fillColor: color,
                                         fillOpacity: 1, className: 'last last-' + imei});
  const card = el('div', {class: 'device', 'data-imei': imei});
  card.addEventListener('click', () => {
    if (d.count > 0) map.fitBounds(line.getBounds(), {padding: [30, 30], maxZoom: 16});
  });
  const list = document.getElementById('devices');
  if (devices.size === 0) list.textContent = '';
  list.appendChild(card);
  d = {color, line, marker, after: 0, count: 0, card, fitted: false};
  devices.set(imei, d);
  return d;
}

function renderCard(d, info) {
  const c = d.card;
  c.textContent = '';
  const h = el('h2');
  const sw = el('span', {class: 'swatch'});
  sw.style.background = d.color;
  h.append(sw, document.createTextNode(info.imei));
  c.appendChild(h);
  const last = info.last;
  const [ft, fc] = fixText(last);
  const dl = el('dl');
  const row = (k, v, cls) => {
    dl.appendChild(el('dt', {}, k));
    dl.appendChild(el('dd', cls ? {class: cls} : {}, v));
  };
  row('reports', String(info.reports), 'count-reports');
  row('malformed', String(info.malformed), info.malformed > 0 ? 'bad count-malformed' : 'count-malformed');
  row('fixes drawn', String(d.count), 'count-fixes');
  row('state', ft, fc + ' state');
  const lf = info.lastFix;
  row('last fix', timeText(lf), 'last-time');
  row('position', lf ? fmt(lf.lat, 5) + ', ' + fmt(lf.lon, 5) : '–', 'last-position');
  row('speed', lf ? fmt(lf.speedKmh, 1) + ' km/h' : '–', 'last-speed');
  row('course', lf ? fmt(lf.course, 1) + '°' : '–', 'last-course');
  row('received', last ? last.receivedAt.replace('T', ' ').replace('Z', ' UTC') : '–');
  c.appendChild(dl);
  const ex = el('div', {class: 'exports'});
  ex.appendChild(el('a', {href: '/export/' + info.imei + '.gpx'}, 'GPX'));
  ex.appendChild(el('a', {href: '/export/' + info.imei + '.geojson'}, 'GeoJSON'));
  c.appendChild(ex);

  if (lf && lf.lat !== null) {
    d.marker.setLatLng([lf.lat, lf.lon]);
    // Tooltip content given as an element, never as markup.
    d.marker.bindTooltip(el('span', {}, info.imei + ' · ' + timeText(lf) + ' · ' +
                                        fmt(lf.speedKmh, 1) + ' km/h · ' + ft),
                         {direction: 'top', offset: [0, -8]});
    if (!map.hasLayer(d.marker)) d.marker.addTo(map);
  }
}

async function getJson(url) {
  const r = await fetch(url, {cache: 'no-store'});
  if (!r.ok) throw new Error(url + ': ' + r.status);
  return r.json();
}

async function syncTrack(imei, d) {
  for (;;) {
    const t = await getJson('/api/track?imei=' + imei + '&after=' + d.after);
    for (const [id, lat, lon] of t.points) {
      d.line.addLatLng([lat, lon]);
      d.after = id;
      d.count++;
    }
    if (!t.more) break;
  }
  const path = d.line.getElement();
  if (path) {
    path.setAttribute('data-imei', imei);
    path.setAttribute('data-points', String(d.count));
  }
  if (!d.fitted && d.count > 0) {
    map.fitBounds(d.line.getBounds(), {padding: [30, 30], maxZoom: 16});
    d.fitted = true;
  }
}

async function pollReports() {
  try {
    const s = await getJson('/api/devices');
    for (const info of s.devices) {
      const d = deviceFor(info.imei);
      await syncTrack(info.imei, d);
      renderCard(d, info);
    }
    statusEl.textContent = s.total + ' reports stored' +
        (s.malformedWithoutImei ? ', ' + s.malformedWithoutImei + ' malformed without IMEI' : '') +
        ' · updated ' + new Date().toLocaleTimeString();
    document.body.setAttribute('data-synced', String(s.total));
  } catch (e) {
    statusEl.textContent = 'server not reachable (' + e.message + '), retrying';
  }
  setTimeout(pollReports, POLL_MS);
}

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

// The two LEDs as bars over device time, with the boots as ticks.
function drawLeds(m) {
  const canvas = document.getElementById('leds');
  const w = canvas.clientWidth, h = canvas.clientHeight;
  canvas.width = w * devicePixelRatio;
  canvas.height = h * devicePixelRatio;
  const g = canvas.getContext('2d');
  g.scale(devicePixelRatio, devicePixelRatio);
  g.clearRect(0, 0, w, h);
  const left = 125, right = w - 10, end = Math.max(m.lastTime, 1);
  const x = t => left + (right - left) * (t / end);
  const rows = [['GPIO7', 'fix LED', '#1a7f37'], ['GPIO6', 'transmission LED', '#1f6fd1']];
  g.font = '12px system-ui, sans-serif';
  rows.forEach(([line, label, color], i) => {
    const y = 12 + i * 34;
    g.fillStyle = '#555';
    g.fillText(label, 4, y + 14);
    g.fillStyle = '#eee';
    g.fillRect(left, y, right - left, 20);
    const changes = m.leds[line] || [];
    g.fillStyle = color;
    for (let k = 0; k < changes.length; k++) {
      const [t, level] = changes[k];
      if (level !== 1) continue;
      const until = k + 1 < changes.length ? changes[k + 1][0] : end;
      g.fillRect(x(t), y, Math.max(1, x(until) - x(t)), 20);
    }
  });
  g.fillStyle = '#b3261e';
  for (const b of m.boots) if (b.start !== null) g.fillRect(x(b.start), 80, 1, 10);
  g.fillStyle = '#555';
  g.fillText('boots', 4, 90);
  g.fillText('0', left, 104);
  const endText = deviceTime(end);
  g.fillText(endText, right - g.measureText(endText).width, 104);
  document.getElementById('leds-range').textContent =
      '(device time 0 – ' + endText + ', ' + m.boots.length + ' boots)';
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
  if (cfg.tiles) {
    L.tileLayer(cfg.tiles, {maxZoom: 19}).addTo(map);
  } else {
    grid.addTo(map);
    new GridLegend({position: 'bottomright'}).addTo(map);
    map.on('moveend', drawGrid);
    drawGrid();
  }
  if (cfg.module) {
    document.getElementById('module').hidden = false;
    pollModule();
  }
  pollReports();
}).catch(e => { statusEl.textContent = 'server not reachable (' + e.message + ')'; });
