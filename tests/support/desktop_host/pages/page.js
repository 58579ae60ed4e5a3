(function () {
  var K = window.__KELDO__;
  var violations = [];
  document.addEventListener('securitypolicyviolation', function (e) {
    violations.push(e.effectiveDirective + ' ' + e.blockedURI);
  });
  function report(step, data) {
    return K.core.invoke('startup_ready', Object.assign({ step: step, token: window.pageToken }, data || {}));
  }
  window.__report = report;
  function loadImage(src) {
    return new Promise(function (resolve) {
      var img = new Image();
      img.onload = function () { resolve('loaded'); };
      img.onerror = function () { resolve('blocked'); };
      img.src = src;
    });
  }
  async function attempt(name, args) {
    try { return { resolved: await K.core.invoke(name, args) }; } catch (e) { return { rejected: e }; }
  }
  async function main() {
    var out = {};
    out.label = K.window.getCurrentWindow().label;
    out.snapshot = await attempt('library_snapshot', { a: 1, text: 'à’"\\' });
    out.detail = await attempt('library_detail', {});
    out.dropped = await attempt('library_refresh', {});
    out.refused = {};
    for (var name of ['fullscreen_connect', 'fullscreen_intent', 'gui_harness_step', 'no_such_command']) {
      out.refused[name] = await attempt(name, {});
    }
    document.getElementById('cssom').style.color = 'rgb(7, 8, 9)';
    var color = function (id) { return getComputedStyle(document.getElementById(id)).color; };
    out.styles = { nonced: color('nonced'), nononce: color('nononce'), attr: color('attr'), cssom: color('cssom') };
    out.staleRan = window.staleRan !== undefined;
    try { await fetch('http://127.0.0.1:9/outside'); out.fetch = 'loaded'; } catch (e) { out.fetch = 'blocked'; }
    out.outsideImage = await loadImage('http://127.0.0.1:9/outside.png');
    out.dataImage = await loadImage('data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==');
    out.storedBefore = localStorage.getItem('kel-do.test');
    localStorage.setItem('kel-do.test', 'kept');
    await K.event.listen('player-state', function (e) { report('event', { payload: e.payload }); });
    var n = 1000, resolved = 0, wrong = 0;
    await Promise.all(Array.from({ length: n }, function (_, i) {
      return K.core.invoke('library_settings', { i: i }).then(function (v) {
        resolved++;
        if (!v || v.i !== i) wrong++;
      });
    }));
    out.thousand = { resolved: resolved, wrong: wrong };
    out.violations = violations.slice();
    await report('main', out);
  }
  main().catch(function (e) { report('main-failed', { error: String(e) }); });
})();
