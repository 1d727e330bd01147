// The terrain in 3D: a grid of the heights (finer meshes swapped in as the camera
// comes near), draped with a layer's picture, lit by a sun where the bake's light
// came from, turned with orbit controls.
"use strict";

// The heights come as whole grids of these many samples along the longer side;
// the terrain is cut into CHUNKS x CHUNKS pieces, each drawn from the finest grid
// where the camera is near it and from coarser ones farther away.
const MESH_SIDES = [64, 128, 256, 512];
const CHUNKS = 4;

function Terrain3D(info, canvas) {
  this.info = info;
  this.canvas = canvas;
  this.renderer = new THREE.WebGLRenderer({ canvas: canvas, antialias: false, preserveDrawingBuffer: true });
  this.scene = new THREE.Scene();
  this.scene.background = new THREE.Color(0x0b0d10);
  this.extent = [info.width * info.metres_per_pixel[0], info.height * info.metres_per_pixel[1]];
  const size = Math.max(this.extent[0], this.extent[1]);
  this.camera = new THREE.PerspectiveCamera(45, 1, size / 1000, size * 20);
  // From the south and above, at the middle of the heights, all of the terrain in view.
  const middle = info.height_range ? (info.height_range[1] - info.height_range[0]) / 2 : 0;
  this.camera.position.set(0, middle + size * 1.1, size * 1.3);
  this.controls = new THREE.OrbitControls(this.camera, canvas);
  this.controls.target.set(0, middle, 0);
  this.controls.update();
  this.controls.addEventListener("change", () => this.draw());
  // The bake's light travels along `light`: the sun is where it comes from.
  const l = info.light;
  this.sun = new THREE.DirectionalLight(0xffffff, 0.9);
  this.sun.position.set(-l[0] * size, -l[1] * size, -l[2] * size);
  this.scene.add(this.sun, new THREE.AmbientLight(0xffffff, 0.35));
  this.material = new THREE.MeshLambertMaterial({ color: 0xffffff });
  this.chunks = [];
  this.exaggeration = 1;
  this.grids = [];
  this.frames = 0;
  this.ready = false;
}

Terrain3D.prototype.load = function (layer) {
  const meshes = Promise.all(MESH_SIDES.map((side) =>
    fetch("api/mesh?size=" + side).then((r) => { if (!r.ok) throw new Error("mesh: " + r.status); return r.arrayBuffer(); })));
  return Promise.all([meshes, this.setTexture(layer)]).then(([buffers]) => {
    const low = this.info.height_range ? this.info.height_range[0] : 0;
    this.grids = buffers.map((buffer) => {
      const head = new Uint32Array(buffer, 0, 2);
      return { cols: head[0], rows: head[1], heights: new Float32Array(buffer, 8), low: low };
    });
    const chunkSize = Math.max(this.extent[0], this.extent[1]) / CHUNKS;
    for (let cj = 0; cj < CHUNKS; cj++) {
      for (let ci = 0; ci < CHUNKS; ci++) {
        const lod = new THREE.LOD();
        lod.position.set(((ci + 0.5) / CHUNKS - 0.5) * this.extent[0], 0,
                         ((cj + 0.5) / CHUNKS - 0.5) * this.extent[1]);
        const count = this.grids.length;
        this.grids.forEach((grid, i) => {
          const piece = this.piece(grid, ci, cj, lod.position);
          if (piece) lod.addLevel(new THREE.Mesh(piece.geometry, this.material), (count - 1 - i) * 1.5 * chunkSize);
        });
        this.chunks.push(lod);
        this.scene.add(lod);
      }
    }
    this.ready = true;
    this.draw();
  });
};

// Chunk (ci, cj) of `grid` as a geometry about `centre`: the grid's samples from
// one edge of the chunk to the other (neighbours share their edge), x along the
// columns, z down the rows, y up; no triangle touches a sample without data.
Terrain3D.prototype.piece = function (grid, ci, cj, centre) {
  const c0 = Math.floor(ci * (grid.cols - 1) / CHUNKS), c1 = Math.floor((ci + 1) * (grid.cols - 1) / CHUNKS);
  const r0 = Math.floor(cj * (grid.rows - 1) / CHUNKS), r1 = Math.floor((cj + 1) * (grid.rows - 1) / CHUNKS);
  if (c1 <= c0 || r1 <= r0) return null;
  const w = c1 - c0 + 1, h = r1 - r0 + 1;
  const position = new Float32Array(3 * w * h), uv = new Float32Array(2 * w * h);
  const index = [];
  for (let r = 0; r < h; r++) {
    for (let c = 0; c < w; c++) {
      const k = r * w + c, u = (c0 + c) / Math.max(1, grid.cols - 1), v = (r0 + r) / Math.max(1, grid.rows - 1);
      position[3 * k] = (u - 0.5) * this.extent[0] - centre.x;
      position[3 * k + 2] = (v - 0.5) * this.extent[1] - centre.z;
      uv[2 * k] = u;
      uv[2 * k + 1] = 1 - v;
    }
  }
  for (let r = 0; r + 1 < h; r++) {
    for (let c = 0; c + 1 < w; c++) {
      const a = r * w + c, b = a + 1, d = a + w, e = d + 1;
      const at = (k) => grid.heights[(r0 + Math.floor(k / w)) * grid.cols + c0 + (k % w)];
      if (isNaN(at(a)) || isNaN(at(b)) || isNaN(at(d)) || isNaN(at(e))) continue;
      index.push(a, d, b, b, d, e);
    }
  }
  const geometry = new THREE.BufferGeometry();
  geometry.setAttribute("position", new THREE.BufferAttribute(position, 3));
  geometry.setAttribute("uv", new THREE.BufferAttribute(uv, 2));
  geometry.setIndex(index);
  geometry.userData = { grid: grid, c0: c0, r0: r0, w: w };
  this.lift(geometry);
  return { geometry: geometry };
};

Terrain3D.prototype.lift = function (geometry) {
  const { grid, c0, r0, w } = geometry.userData;
  const pos = geometry.attributes.position;
  for (let k = 0; k < pos.count; k++) {
    const h = grid.heights[(r0 + Math.floor(k / w)) * grid.cols + c0 + (k % w)];
    pos.setY(k, (isNaN(h) ? 0 : h - grid.low) * this.exaggeration);
  }
  pos.needsUpdate = true;
  geometry.computeVertexNormals();
  geometry.computeBoundingSphere();
};

Terrain3D.prototype.setExaggeration = function (value) {
  this.exaggeration = value;
  for (const lod of this.chunks) for (const level of lod.levels) this.lift(level.object.geometry);
  this.draw();
};

// The picture of `layer` on the terrain; none ("") leaves it white, lit by the sun alone.
Terrain3D.prototype.setTexture = function (layer) {
  if (!layer) {
    if (this.material.map) this.material.map.dispose();
    this.material.map = null;
    this.material.needsUpdate = true;
    this.shown = layer;
    this.draw();
    return Promise.resolve();
  }
  return new Promise((resolve, reject) => {
    new THREE.TextureLoader().load("api/image/" + encodeURIComponent(layer) + "?size=1024", (texture) => {
      // Pictures of any size, without the mipmaps that would have them resized.
      texture.generateMipmaps = false;
      texture.minFilter = THREE.LinearFilter;
      if (this.material.map) this.material.map.dispose();
      this.material.map = texture;
      this.material.needsUpdate = true;
      this.shown = layer;
      this.draw();
      resolve();
    }, undefined, () => reject(new Error("texture " + layer)));
  });
};

Terrain3D.prototype.resize = function () {
  const w = this.canvas.clientWidth, h = this.canvas.clientHeight;
  if (w && h && (this.canvas.width !== w || this.canvas.height !== h)) {
    this.renderer.setSize(w, h, false);
    this.camera.aspect = w / h;
    this.camera.updateProjectionMatrix();
  }
};

Terrain3D.prototype.draw = function () {
  if (this.scheduled) return;
  this.scheduled = true;
  requestAnimationFrame(() => {
    this.scheduled = false;
    this.resize();
    for (const lod of this.chunks) lod.update(this.camera);
    this.renderer.render(this.scene, this.camera);
    this.frames += 1;
  });
};

// Where the terrain's surface at raster pixel (x, y) is drawn in the page, in CSS pixels.
Terrain3D.prototype.pagePoint = function (x, y) {
  const grid = this.grids[this.grids.length - 1];
  const c = Math.min(grid.cols - 1, Math.round((x + 0.5) / this.info.width * grid.cols - 0.5));
  const r = Math.min(grid.rows - 1, Math.round((y + 0.5) / this.info.height * grid.rows - 0.5));
  const h = grid.heights[r * grid.cols + c];
  const v = new THREE.Vector3(((x + 0.5) / this.info.width - 0.5) * this.extent[0],
                              (isNaN(h) ? 0 : h - grid.low) * this.exaggeration,
                              ((y + 0.5) / this.info.height - 0.5) * this.extent[1]).project(this.camera);
  const box = this.canvas.getBoundingClientRect();
  return [box.left + (v.x + 1) / 2 * box.width, box.top + (1 - v.y) / 2 * box.height];
};
