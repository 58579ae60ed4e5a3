(async function () {
  var K = window.__KELDO__;
  var out = { label: K.window.getCurrentWindow().label };
  for (var name of ['library_snapshot', 'player_action', 'startup_info', 'fullscreen_connect']) {
    try { await K.core.invoke(name, {}); out[name] = 'passed'; } catch (e) { out[name] = e; }
  }
  try { await K.event.listen('player-state', function () {}); out.listen = 'passed'; } catch (e) { out.listen = e; }
  await K.core.invoke('fullscreen_intent', out);
})();
