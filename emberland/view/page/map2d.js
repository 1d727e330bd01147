// The texture and its layers in 2D: the pyramid's tiles on a plane of pixels,
// the page's zoom 0 its coarsest level, and a readout of the pixel under the cursor.
"use strict";

function Map2D(info, element, readout) {
  this.info = info;
  this.top = info.levels - 1;  // the zoom at which a tile pixel is a raster pixel
  this.map = L.map(element, {
    crs: L.CRS.Simple, minZoom: 0, maxZoom: this.top + 4, zoomSnap: 1,
    fadeAnimation: false, zoomAnimation: false, markerZoomAnimation: false, attributionControl: false,
  });
  this.bounds = L.latLngBounds(this.map.unproject([0, info.height], this.top),
                               this.map.unproject([info.width, 0], this.top));
  this.map.setMaxBounds(this.bounds.pad(0.5));
  this.map.fitBounds(this.bounds);
  this.layers = {};
  this.current = null;
  this.loaded = false;
  this.readout = readout;
  this.map.on("mousemove", (e) => this.pointAt(e.latlng));
}

Map2D.prototype.tileLayer = function (name) {
  if (!this.layers[name]) {
    this.layers[name] = L.tileLayer("tiles/" + encodeURIComponent(name) + "/{z}/{x}/{y}.png", {
      tileSize: 256, minZoom: 0, maxZoom: this.top + 4, maxNativeZoom: this.top,
      bounds: this.bounds, noWrap: true, keepBuffer: 1,
    });
    this.layers[name].on("loading", () => { this.loaded = false; });
    this.layers[name].on("load", () => { this.loaded = true; });
  }
  return this.layers[name];
};

Map2D.prototype.show = function (name) {
  const next = this.tileLayer(name);
  if (this.current === next) return;
  this.loaded = false;
  if (this.current) this.map.removeLayer(this.current);
  this.current = next;
  next.addTo(this.map);
  this.layerName = name;
};

// Where the middle of raster pixel (x, y) lies in the page, in CSS pixels.
Map2D.prototype.pagePoint = function (x, y) {
  const p = this.map.latLngToContainerPoint(this.map.unproject([x + 0.5, y + 0.5], this.top));
  const box = this.map.getContainer().getBoundingClientRect();
  return [box.left + p.x, box.top + p.y];
};

Map2D.prototype.centreOn = function (x, y, zoom) {
  this.map.setView(this.map.unproject([x + 0.5, y + 0.5], this.top), zoom, { animate: false });
};

Map2D.prototype.pointAt = function (latlng) {
  const p = this.map.project(latlng, this.top);
  const x = Math.floor(p.x), y = Math.floor(p.y);
  if (x < 0 || y < 0 || x >= this.info.width || y >= this.info.height) return;
  if (this.pending) { this.queued = [x, y]; return; }
  this.pending = true;
  fetch("api/pixel?x=" + x + "&y=" + y).then((r) => r.json()).then((v) => {
    this.readout.textContent = describePixel(v, this.info);
  }).catch(() => {}).finally(() => {
    this.pending = false;
    if (this.queued) { const q = this.queued; this.queued = null; this.pointAt(this.map.unproject(q, this.top)); }
  });
};

function describePixel(v, info) {
  const lines = ["pixel " + v.pixel[0] + ", " + v.pixel[1]];
  if (v.world) lines.push("world " + v.world.map((c) => c.toFixed(2)).join(", ") + (v.crs ? "  " + v.crs : ""));
  if ("height" in v) lines.push("height " + (v.height === null ? "no data" : v.height.toFixed(2) + " m"));
  if ("slope" in v) lines.push("slope " + (v.slope === null ? "-" : v.slope.toFixed(1) + "\u00b0"));
  for (const layer of info.layers) {
    const value = v.layers[layer.name];
    if (layer.kind === "colour") lines.push(layer.label + " " + value.join(", "));
    else if (layer.kind === "weight") lines.push(layer.label + " " + value.toFixed(3));
  }
  return lines.join("\n");
}
