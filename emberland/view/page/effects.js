// The effects live: the server steps emberfx and streams each frame's positions,
// sizes and ages in binary; the newest frame is drawn as points, one draw call.
"use strict";

const FRAME_MAGIC = 0x58464d45;
const HEADER_BYTES = 20;
// Where the camera looks from and at, and how the points are coloured, by effect.
const EFFECT_LOOKS = {
  fire: { eye: [0, 1.0, 3.2], at: [0, 0.9, 0], young: [1.0, 0.95, 0.5], old: [0.8, 0.1, 0.0] },
  smoke: { eye: [0, 1.4, 4.5], at: [0, 1.4, 0], young: [0.75, 0.75, 0.75], old: [0.3, 0.3, 0.32] },
  explosion: { eye: [0, 0, 7.5], at: [0, 0, 0], young: [1.0, 0.9, 0.4], old: [0.6, 0.15, 0.05] },
  blood: { eye: [0, -0.2, 4.5], at: [0, -0.2, 0], young: [0.8, 0.05, 0.05], old: [0.4, 0.0, 0.0] },
};

function Effects(canvas, stats) {
  this.canvas = canvas;
  this.stats = stats;
  this.renderer = new THREE.WebGLRenderer({ canvas: canvas, antialias: false, preserveDrawingBuffer: true });
  this.scene = new THREE.Scene();
  this.scene.background = new THREE.Color(0x101014);
  this.camera = new THREE.PerspectiveCamera(50, 1, 0.01, 100);
  this.material = new THREE.ShaderMaterial({
    uniforms: { young: { value: new THREE.Color() }, old: { value: new THREE.Color() },
                scale: { value: 300.0 } },
    vertexShader: [
      "attribute float size;", "attribute float age;", "uniform float scale;", "varying float vAge;",
      "void main() {", "  vAge = clamp(age, 0.0, 1.0);",
      "  vec4 eye = modelViewMatrix * vec4(position, 1.0);",
      "  gl_PointSize = max(1.0, size * scale * 0.03 / -eye.z);", "  gl_Position = projectionMatrix * eye;", "}",
    ].join("\n"),
    fragmentShader: [
      "uniform vec3 young;", "uniform vec3 old;", "varying float vAge;",
      "void main() {", "  vec2 d = gl_PointCoord - vec2(0.5);", "  if (dot(d, d) > 0.25) discard;",
      "  gl_FragColor = vec4(mix(young, old, vAge), 1.0);", "}",
    ].join("\n"),
  });
  this.points = null;
  this.frames = 0;
  this.lastNumber = -1;
  this.stepMs = 0;
  this.rate = 0;
  this.latest = null;
  this.abort = null;
}

Effects.prototype.start = function (effect, count, interval) {
  this.stop();
  const look = EFFECT_LOOKS[effect] || EFFECT_LOOKS.fire;
  this.camera.position.set(look.eye[0], look.eye[1], look.eye[2]);
  this.camera.lookAt(new THREE.Vector3(look.at[0], look.at[1], look.at[2]));
  this.material.uniforms.young.value.setRGB(look.young[0], look.young[1], look.young[2]);
  this.material.uniforms.old.value.setRGB(look.old[0], look.old[1], look.old[2]);
  const abort = new AbortController();
  this.abort = abort;
  this.frames = 0;
  this.times = [];
  const url = "api/effects?effect=" + encodeURIComponent(effect) + "&count=" + count + "&interval=" + interval;
  fetch(url, { signal: abort.signal }).then((response) => {
    if (!response.ok) throw new Error("effects: " + response.status);
    return this.read(response.body.getReader(), abort);
  }).catch((err) => {
    if (!abort.signal.aborted) this.stats.textContent = String(err);
  });
  this.loop();
};

Effects.prototype.stop = function () {
  if (this.abort) this.abort.abort();
  this.abort = null;
};

// Frames are each a 4-byte length and that many bytes; chunks split them anywhere.
Effects.prototype.read = function (reader, abort) {
  let pending = new Uint8Array(0);
  const pump = () => reader.read().then(({ done, value }) => {
    if (done || abort.signal.aborted) return;
    const joined = new Uint8Array(pending.length + value.length);
    joined.set(pending);
    joined.set(value, pending.length);
    let at = 0;
    while (joined.length - at >= 4) {
      const size = new DataView(joined.buffer, at, 4).getUint32(0, true);
      if (joined.length - at - 4 < size) break;
      this.receive(joined.slice(at + 4, at + 4 + size).buffer);
      at += 4 + size;
    }
    pending = joined.slice(at);
    return pump();
  });
  return pump();
};

Effects.prototype.receive = function (buffer) {
  const head = new DataView(buffer, 0, HEADER_BYTES);
  if (head.getUint32(0, true) !== FRAME_MAGIC) throw new Error("not an effects frame");
  const n = head.getUint32(8, true);
  this.latest = {
    number: head.getUint32(4, true), count: n, stepMs: head.getFloat32(12, true),
    pos: new Float32Array(buffer, HEADER_BYTES, 3 * n),
    size: new Float32Array(buffer, HEADER_BYTES + 12 * n, n),
    age: new Float32Array(buffer, HEADER_BYTES + 16 * n, n),
  };
  this.frames += 1;
  const now = performance.now();
  this.times.push(now);
  while (this.times.length && now - this.times[0] > 1000) this.times.shift();
  this.rate = this.times.length > 1 ? (this.times.length - 1) * 1000 / (now - this.times[0]) : 0;
};

Effects.prototype.loop = function () {
  const abort = this.abort;
  const tick = () => {
    if (this.abort !== abort) return;
    if (this.latest) this.show(this.latest);
    this.latest = null;
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
};

Effects.prototype.show = function (frame) {
  if (!this.points || this.points.geometry.attributes.size.count !== frame.count) {
    if (this.points) { this.scene.remove(this.points); this.points.geometry.dispose(); }
    const g = new THREE.BufferGeometry();
    g.setAttribute("position", new THREE.BufferAttribute(new Float32Array(3 * frame.count), 3));
    g.setAttribute("size", new THREE.BufferAttribute(new Float32Array(frame.count), 1));
    g.setAttribute("age", new THREE.BufferAttribute(new Float32Array(frame.count), 1));
    this.points = new THREE.Points(g, this.material);
    this.points.frustumCulled = false;
    this.scene.add(this.points);
  }
  const a = this.points.geometry.attributes;
  a.position.array.set(frame.pos); a.position.needsUpdate = true;
  a.size.array.set(frame.size); a.size.needsUpdate = true;
  a.age.array.set(frame.age); a.age.needsUpdate = true;
  const w = this.canvas.clientWidth, h = this.canvas.clientHeight;
  if (w && h && (this.canvas.width !== w || this.canvas.height !== h)) {
    this.renderer.setSize(w, h, false);
    this.camera.aspect = w / h;
    this.camera.updateProjectionMatrix();
  }
  this.material.uniforms.scale.value = h || 300;
  this.renderer.render(this.scene, this.camera);
  this.lastNumber = frame.number;
  this.stepMs = frame.stepMs;
  this.stats.textContent = "frame " + frame.number + "\n" + frame.count + " particles\n" +
    this.rate.toFixed(1) + " frames/s received\nstep " + frame.stepMs.toFixed(2) + " ms";
};
