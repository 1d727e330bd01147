// The terrain in 3D: a grid of the heights (finer meshes swapped in as the camera
// comes near), draped with a layer's picture, lit by a sun where the bake's light
// came from, turned with orbit controls.
"use strict";

const MESH_SIDES = [64, 128, 256];

function Terrain3D(info, canvas) {
  this.info = info;
  this.canvas = canvas;
  this.renderer = new THREE.WebGLRenderer({ canvas: canvas, antialias: false, preserveDrawingBuffer: true });
  this.scene = new THREE.Scene();
  this.scene.background = new THREE.Color(0x0b0d10);
  this.extent = [info.width * info.metres_per_pixel[0], info.height * info.metres_per_pixel[1]];
  const size = Math.max(this.extent[0], this.extent[1]);
  this.camera = new THREE.PerspectiveCamera(45, 1, size / 1000, size * 20);
  this.camera.position.set(0, size * 1.1, size * 0.7);
  this.controls = new THREE.OrbitControls(this.camera, canvas);
  this.controls.addEventListener("change", () => this.draw());
  // The bake's light travels along `light`: the sun is where it comes from.
  const l = info.light;
  this.sun = new THREE.DirectionalLight(0xffffff, 0.9);
  this.sun.position.set(-l[0] * size, -l[1] * size, -l[2] * size);
  this.scene.add(this.sun, new THREE.AmbientLight(0xffffff, 0.35));
  this.material = new THREE.MeshLambertMaterial({ color: 0xffffff });
  this.lod = new THREE.LOD();
  this.scene.add(this.lod);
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
    const size = Math.max(this.extent[0], this.extent[1]);
    this.grids.forEach((grid, i) => {
      grid.mesh = new THREE.Mesh(this.geometry(grid), this.material);
      this.lod.addLevel(grid.mesh, size * [3, 1.5, 0][i]);  // the finest nearest
    });
    this.ready = true;
    this.draw();
  });
};

Terrain3D.prototype.geometry = function (grid) {
  const g = new THREE.PlaneBufferGeometry(this.extent[0], this.extent[1], Math.max(1, grid.cols - 1),
                                          Math.max(1, grid.rows - 1));
  g.rotateX(-Math.PI / 2);  // x along the columns, z down the rows, y up
  this.lift(g, grid);
  return g;
};

Terrain3D.prototype.lift = function (g, grid) {
  const pos = g.attributes.position;
  for (let i = 0; i < pos.count; i++) {
    const h = grid.heights[i];
    pos.setY(i, (isNaN(h) ? 0 : h - grid.low) * this.exaggeration);
  }
  pos.needsUpdate = true;
  g.computeVertexNormals();
  g.computeBoundingSphere();
};

Terrain3D.prototype.setExaggeration = function (value) {
  this.exaggeration = value;
  for (const grid of this.grids) this.lift(grid.mesh.geometry, grid);
  this.draw();
};

Terrain3D.prototype.setTexture = function (layer) {
  return new Promise((resolve, reject) => {
    new THREE.TextureLoader().load("api/image/" + encodeURIComponent(layer) + "?size=1024", (texture) => {
      // Pictures of any size, without the mipmaps that would have them resized.
      texture.generateMipmaps = false;
      texture.minFilter = THREE.LinearFilter;
      if (this.material.map) this.material.map.dispose();
      this.material.map = texture;
      this.material.needsUpdate = true;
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
    this.lod.update(this.camera);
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
