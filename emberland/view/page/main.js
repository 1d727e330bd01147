// The page: the bake's description from the server, the three views, and the
// state tests and scripts can read (window.landshadeView).
"use strict";

(function () {
  const state = { ready: false, error: null };
  window.landshadeView = state;
  const $ = (id) => document.getElementById(id);

  function fill(select, items) {
    for (const item of items) {
      const option = document.createElement("option");
      option.value = item.name;
      option.textContent = item.label || item.name;
      select.appendChild(option);
    }
  }

  function showView(name) {
    for (const button of document.querySelectorAll("nav button")) {
      button.classList.toggle("active", button.dataset.view === name);
    }
    for (const id of ["view2d", "view3d", "effects"]) $(id).hidden = id !== name;
    state.view = name;
    if (name === "view2d") state.map.map.invalidateSize();
    if (name === "view3d") {
      if (!state.terrainLoading) {
        state.terrainLoading = state.terrain.load($("texture").value).catch((err) => {
          $("terrain-note").textContent = String(err);
        });
      }
      state.terrain.draw();
    }
    if (name === "effects") restartEffects(); else if (state.effects) state.effects.stop();
  }

  function restartEffects() {
    if (!state.effects) return;
    state.effects.start($("effect").value, Math.max(1, parseInt($("count").value, 10) || 1),
                        Math.min(1, Math.max(0.001, parseFloat($("interval").value) || 0.033)));
  }

  fetch("api/bake").then((r) => r.json()).then((info) => {
    state.info = info;
    document.title = "landshade-view: " + info.title;
    $("title").textContent = info.title + " (" + info.width + " x " + info.height + ")";
    fill($("layer"), info.layers);
    fill($("texture"), info.layers.filter((l) => l.kind !== "mask").concat([{ name: "", label: "none" }]));
    state.map = new Map2D(info, $("map"), $("readout"));
    state.map.show(info.layers[0].name);
    $("layer").addEventListener("change", () => state.map.show($("layer").value));
    state.terrain = new Terrain3D(info, $("terrain"));
    if (!info.height_range) $("terrain-note").textContent = "No heights: the texture lies flat.";
    $("texture").addEventListener("change", () => state.terrain.setTexture($("texture").value));
    $("exaggeration").addEventListener("input", () => {
      $("exaggeration-value").textContent = $("exaggeration").value;
      state.terrain.setExaggeration(parseFloat($("exaggeration").value));
    });
    if (info.effects.length) {
      fill($("effect"), info.effects.map((name) => ({ name: name })));
      state.effects = new Effects($("particles"), $("effect-stats"));
      for (const id of ["effect", "count", "interval"]) $(id).addEventListener("change", restartEffects);
      $("restart").addEventListener("click", restartEffects);
    } else {
      document.querySelector('nav button[data-view="effects"]').disabled = true;
    }
    for (const button of document.querySelectorAll("nav button")) {
      button.addEventListener("click", () => showView(button.dataset.view));
    }
    state.showView = showView;
    state.ready = true;
  }).catch((err) => { state.error = String(err); $("title").textContent = "Cannot load the bake: " + err; });
})();
