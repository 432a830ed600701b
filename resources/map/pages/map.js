// The program's local map page: car markers, the track of the played car,
// recorded paths. The program calls the functions below with text
// arguments; the page answers through the bridge with "app:..." texts.
// Every text that comes from a DVR or a file is shown with textContent.
(function () {
  'use strict';

  var map = null;
  var markers = {};          // key (name, MAC) -> {marker, status, name, mac, lat, lng, model}
  var selectedKey = null;
  var viewSet = false;       // the view was placed on a car once
  var track = { key: null, line: null, head: null, points: [], times: [] };
  var TRACK_PICK_PX = 10;    // a click this near a track point asks for its time
  var hisPath = { points: [], line: null, ended: false };
  var bridge = null;
  var tiles = '';

  var STATES = { online: 1, offline: 1, connect: 1, warning: 1 };

  function send(text) { if (bridge) bridge.navigate(text); }
  function str(v) { return v === undefined || v === null ? '' : String(v); }
  function keyOf(name, mac) { return str(name) + '\u0000' + str(mac); }
  function position(lat, lng) {
    var a = parseFloat(lat), b = parseFloat(lng);
    if (!isFinite(a) || !isFinite(b) || Math.abs(a) > 90 || Math.abs(b) > 180) return null;
    return L.latLng(a, b);
  }
  function textDiv(cls, text) {
    var d = document.createElement('div');
    if (cls) d.className = cls;
    d.textContent = text;
    return d;
  }

  // ---- background ------------------------------------------------------------------------

  // Without a tile address: a plain background with a coordinate grid.
  var GridLayer = L.GridLayer.extend({
    createTile: function (coords) {
      var size = this.getTileSize();
      var tile = document.createElement('canvas');
      tile.width = size.x;
      tile.height = size.y;
      var g = tile.getContext('2d');
      g.fillStyle = '#e8eef3';
      g.fillRect(0, 0, size.x, size.y);
      g.strokeStyle = '#b9c5d0';
      g.lineWidth = 1;
      g.strokeRect(0.5, 0.5, size.x - 1, size.y - 1);
      var nw = map.unproject([coords.x * size.x, coords.y * size.y], coords.z);
      g.fillStyle = '#6f7d8a';
      g.font = '10px sans-serif';
      g.fillText(nw.lat.toFixed(4) + ', ' + L.Util.wrapNum(nw.lng, [-180, 180], true).toFixed(4), 4, 12);
      return tile;
    }
  });

  function addBackground() {
    var params = new URLSearchParams(window.location.search);
    var address = params.get('tiles') || '';
    if (/^https?:\/\/[^\s]+$/.test(address)) {
      tiles = address;
      L.tileLayer(address, { maxZoom: 19 }).addTo(map);
      var note = params.get('attribution') || '';
      if (note) {
        var Attribution = L.Control.extend({
          onAdd: function () { return textDiv('grid-attribution', note); }
        });
        new Attribution({ position: 'bottomright' }).addTo(map);
      }
    } else {
      new GridLayer({ maxZoom: 19 }).addTo(map);
    }
  }

  // ---- car markers -----------------------------------------------------------------------

  function carElement(entry, selected) {
    var car = document.createElement('div');
    car.className = 'car ' + entry.status + (selected ? ' selected' : '');
    car.appendChild(textDiv('car-dot', ''));
    car.appendChild(textDiv('car-label', entry.name));
    return car;
  }

  function tipElement(entry) {
    var tip = document.createElement('div');
    tip.className = 'car-tip';
    tip.appendChild(textDiv('', entry.name));
    tip.appendChild(textDiv('', 'MAC ' + entry.mac));
    if (entry.model) tip.appendChild(textDiv('', entry.model));
    tip.appendChild(textDiv('', entry.lat.toFixed(6) + ', ' + entry.lng.toFixed(6)));
    tip.appendChild(textDiv('', entry.status));
    return tip;
  }

  function paint(key) {
    var e = markers[key];
    if (!e) return;
    e.marker.setIcon(L.divIcon({ html: carElement(e, key === selectedKey), className: 'car-icon', iconSize: null }));
    e.marker.setLatLng([e.lat, e.lng]);
    e.marker.setTooltipContent(tipElement(e));
    e.marker.setZIndexOffset(key === selectedKey ? 1000 : 0);
  }

  // Creates or updates a car's marker; null when the position is not valid.
  function setCar(status, mac, name, lat, lng, model) {
    var p = position(lat, lng);
    if (!p || str(name) === '') return null;
    var key = keyOf(name, mac);
    var e = markers[key];
    if (!e) {
      e = { name: str(name), mac: str(mac) };
      e.marker = L.marker(p, { keyboard: false });
      e.marker.bindTooltip(textDiv('', ''), { direction: 'top', offset: [0, -8] });
      markers[key] = e;
      e.marker.addTo(map);
    }
    e.status = STATES[status] ? status : 'offline';
    e.lat = p.lat;
    e.lng = p.lng;
    e.model = str(model);
    paint(key);
    if (!viewSet) {
      viewSet = true;
      map.setView(p, Math.max(map.getZoom(), 12));
    }
    return key;
  }

  window.ModifyMark_O = function (status, mac, name, lat, lng, model) {
    setCar(str(status), mac, name, lat, lng, model);
  };

  // The car chosen in the car list: marked and moved to the middle.
  window.SelMarker = function (status, mac, name, lat, lng, model) {
    var key = setCar(str(status), mac, name, lat, lng, model);
    if (!key) return;
    var old = selectedKey;
    selectedKey = key;
    if (old && old !== key) paint(old);
    paint(key);
    map.setView([markers[key].lat, markers[key].lng], Math.max(map.getZoom(), 12));
  };
  window.RenewMark_O = window.SelMarker;

  window.DelMark_O = function (name, mac) {
    var key = keyOf(name, mac);
    var e = markers[key];
    if (!e) return;
    map.removeLayer(e.marker);
    delete markers[key];
    if (selectedKey === key) selectedKey = null;
  };

  window.ClearAll_O = function () {
    Object.keys(markers).forEach(function (k) { map.removeLayer(markers[k].marker); });
    markers = {};
    selectedKey = null;
  };

  window.FindAndPanto_O = function (name, mac) {
    var e = markers[keyOf(name, mac)];
    if (e) map.panTo([e.lat, e.lng]);
  };

  // ---- track of the played car -------------------------------------------------------------

  // The track and the recorded path.
  window.ClearAll_N = function () {
    if (track.line) map.removeLayer(track.line);
    if (track.head) map.removeLayer(track.head);
    track = { key: null, line: null, head: null, points: [], times: [] };
    if (hisPath.line) map.removeLayer(hisPath.line);
    hisPath = { points: [], line: null, ended: false };
  };

  window.AddGLatLng_N = function (key, time, lat, lng) {
    var p = position(lat, lng);
    if (!p) return;
    track.key = str(key);
    track.time = str(time);
    track.points.push(p);
    track.times.push(str(time));
    if (!track.line) track.line = L.polyline([], { color: '#d32f2f', weight: 4, opacity: 0.8 }).addTo(map);
    track.line.addLatLng(p);
    if (!track.head) {
      track.head = L.circleMarker(p, { radius: 6, color: '#fff', weight: 2, fillColor: '#d32f2f', fillOpacity: 1 });
      track.head.bindTooltip(textDiv('', track.key), { direction: 'top' });
      track.head.addTo(map);
    }
    track.head.setLatLng(p);
    track.head.setTooltipContent(textDiv('', track.key));
    if (!map.getBounds().pad(-0.1).contains(p)) map.panTo(p);
  };

  // A click on (or beside) a point of the track: the program seeks the
  // played recording to that point's time ("app:nomal&" and the time as the
  // program gave it).
  function pickTrackTime(containerPoint) {
    var best = -1, bestDistance = TRACK_PICK_PX;
    for (var i = 0; i < track.points.length; i++) {
      var d = map.latLngToContainerPoint(track.points[i]).distanceTo(containerPoint);
      if (d <= bestDistance) {
        best = i;
        bestDistance = d;
      }
    }
    return best < 0 ? null : track.times[best];
  }

  function onMapClick(e) {
    var time = pickTrackTime(e.containerPoint);
    if (time !== null && /^[0-9]+$/.test(time)) send('app:nomal&' + time);
  }

  // ---- recorded path ------------------------------------------------------------------------

  window.DrawHisPath_N = function (lat, lng, flag) {
    if (hisPath.ended) {
      if (hisPath.line) map.removeLayer(hisPath.line);
      hisPath = { points: [], line: null, ended: false };
    }
    var p = position(lat, lng);
    if (p) hisPath.points.push(p);
    if (str(flag) === 'end') {
      hisPath.ended = true;
      if (hisPath.points.length) {
        hisPath.line = L.polyline(hisPath.points, { color: '#1f6fd1', weight: 4 }).addTo(map);
        map.fitBounds(hisPath.line.getBounds(), { maxZoom: 16, padding: [20, 20] });
      }
    }
  };

  // ---- geofences ------------------------------------------------------------------------------
  // A fence is GeoJSON text of polygons. The main page keeps the loaded
  // fences of every group and shows one on request; the editor page edits
  // the polygons on the map (Leaflet-Geoman) and returns them as text.

  var fences = {};           // group -> [ring of L.latLng, ...] lists (GeoJSON polygons)
  var fenceLayers = [];      // polygons on the map (shown or being edited)
  var editMode = false;
  var FENCE_STYLE = { color: '#e65100', weight: 2, fillOpacity: 0.15 };

  function parseFence(text) {
    var polygons = [];
    var doc;
    try { doc = JSON.parse(str(text)); } catch (e) { return polygons; }
    function geometry(g) {
      if (!g) return;
      if (g.type === 'Polygon') polygons.push(g.coordinates);
      else if (g.type === 'MultiPolygon') g.coordinates.forEach(function (c) { polygons.push(c); });
    }
    function object(o) {
      if (!o) return;
      if (o.type === 'FeatureCollection') (o.features || []).forEach(object);
      else if (o.type === 'Feature') geometry(o.geometry);
      else geometry(o);
    }
    object(doc);
    return polygons.filter(function (p) { return Array.isArray(p) && p.length && Array.isArray(p[0]); });
  }

  function toLatLngs(polygon) {
    return polygon.map(function (ring) {
      return ring.map(function (c) { return L.latLng(c[1], c[0]); });
    });
  }

  function addFenceLayers(polygons, editable) {
    polygons.forEach(function (p) {
      var layer = L.polygon(toLatLngs(p), L.extend({ pmIgnore: !editable }, FENCE_STYLE)).addTo(map);
      fenceLayers.push(layer);
    });
  }

  function drawnPolygons() {
    var list = [];
    map.eachLayer(function (layer) {
      if (layer instanceof L.Polygon && layer._map) list.push(layer);
    });
    return list;
  }

  window.readFileOfGroup = function (text, group) {
    var polygons = parseFence(text);
    if (polygons.length) fences[str(group)] = polygons;
    else delete fences[str(group)];
    return '';
  };

  window.readFile = function (text) {
    window.clearmap();
    var polygons = parseFence(text);
    addFenceLayers(polygons, true);
    if (fenceLayers.length) map.fitBounds(L.featureGroup(fenceLayers).getBounds(), { maxZoom: 16, padding: [20, 20] });
    return '';
  };

  window.writeFile = function () {
    var features = drawnPolygons().map(function (layer) {
      var g = layer.toGeoJSON(15).geometry;
      return { type: 'Feature', properties: {}, geometry: g };
    }).filter(function (f) { return f.geometry && (f.geometry.type === 'Polygon' || f.geometry.type === 'MultiPolygon'); });
    if (!features.length) return '';
    return JSON.stringify({ type: 'FeatureCollection', features: features });
  };

  window.clearmap = function () {
    drawnPolygons().forEach(function (layer) { map.removeLayer(layer); });
    fenceLayers = [];
    return '';
  };

  window.setGeoFenceEditMode = function () {
    if (editMode || !map.pm) return '';
    editMode = true;
    map.pm.addControls({
      position: 'topleft', drawMarker: false, drawCircleMarker: false, drawPolyline: false,
      drawRectangle: true, drawPolygon: true, drawCircle: false, drawText: false,
      cutPolygon: false, rotateMode: false
    });
    return '';
  };

  window.showPolyShape = function (group) {
    window.clearmap();
    var polygons = fences[str(group)] || [];
    addFenceLayers(polygons, false);
    if (fenceLayers.length) map.fitBounds(L.featureGroup(fenceLayers).getBounds(), { maxZoom: 16, padding: [20, 20] });
    return '';
  };

  window.hidePolyShape = function () { return window.clearmap(); };

  // Even-odd rule per ring; inside when in an outer ring and none of its holes.
  function inRing(ring, lat, lng) {
    var inside = false;
    for (var i = 0, j = ring.length - 1; i < ring.length; j = i++) {
      var a = ring[i], b = ring[j];
      if ((a[1] > lat) !== (b[1] > lat) && lng < (b[0] - a[0]) * (lat - a[1]) / (b[1] - a[1]) + a[0]) inside = !inside;
    }
    return inside;
  }
  window.onGeoFenceRange = function (lat, lng, group) {
    var a = parseFloat(lat), b = parseFloat(lng);
    var polygons = fences[str(group)];
    if (!polygons || !isFinite(a) || !isFinite(b)) return 'inside';
    var inside = polygons.some(function (p) {
      return inRing(p[0], a, b) && !p.slice(1).some(function (h) { return inRing(h, a, b); });
    });
    return inside ? 'inside' : 'outside';
  };

  // ---- state for the program's checks --------------------------------------------------------

  window.GetMapState = function () {
    var list = Object.keys(markers).map(function (k) {
      var e = markers[k];
      var el = e.marker.getElement();
      var label = el ? el.querySelector('.car-label') : null;
      return {
        name: e.name, mac: e.mac, status: e.status, lat: e.lat, lng: e.lng, model: e.model,
        selected: k === selectedKey, label: label ? label.textContent : null,
        labelElements: label ? label.children.length : -1
      };
    });
    var c = map.getCenter();
    return JSON.stringify({
      page: 'map', markers: list, center: [c.lat, c.lng], zoom: map.getZoom(), tiles: tiles,
      track: {
        key: track.key, points: track.points.map(function (p) { return [p.lat, p.lng]; }), times: track.times,
        pixels: track.points.map(function (p) { var c = map.latLngToContainerPoint(p); return [c.x, c.y]; })
      },
      path: {
        points: hisPath.points.length, ended: hisPath.ended,
        line: hisPath.line ? hisPath.line.getLatLngs().map(function (p) { return [p.lat, p.lng]; }) : []
      },
      fences: Object.keys(fences).sort(), polygons: drawnPolygons().length, editMode: editMode,
      images: document.querySelectorAll('#map .leaflet-marker-pane img').length
    });
  };

  // ---- start ---------------------------------------------------------------------------------

  document.addEventListener('DOMContentLoaded', function () {
    map = L.map('map', { zoomControl: true, attributionControl: false, worldCopyJump: true });
    map.setView([0, 0], 2);
    addBackground();
    L.control.scale({ imperial: false }).addTo(map);
    map.on('mousedown', function () { send('app:GetFocus&'); });
    map.on('click', onMapClick);
    if (window.qt && window.qt.webChannelTransport && window.QWebChannel) {
      new window.QWebChannel(window.qt.webChannelTransport, function (channel) {
        bridge = channel.objects.bridge;
        send('app:MapReady&');
      });
    }
  });
}());
