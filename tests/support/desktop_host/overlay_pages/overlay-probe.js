// A stand-in overlay view for the tests: it connects when it loads (the tool shows the answer) and reports
// each snapshot and focus notice it receives back to the main page as an intent, as well as any main-page
// event that reaches it. Its own sequences start far
// above the ones a test sends, so a report never takes a number a test is about to use.
(async function () {
  var K = window.__KELDO__;
  var session = null;
  var sequence = 1099511627776;
  // What arrives before the connect's answer is known waits for it.
  var pending = [];
  function report(kind, detail) {
    if (!session) {
      pending.push([kind, detail]);
      return;
    }
    sequence += 1;
    K.core.invoke('fullscreen_intent', {
      playbackGeneration: session.playback,
      epoch: session.epoch,
      sequence: sequence,
      intent: { kind: kind, probe: detail }
    }).catch(function () {});
  }
  window.addEventListener('fullscreen-snapshot', function (e) { report('activity', { snapshot: e.detail }); });
  window.addEventListener('fullscreen-focus', function (e) { report('focus', { focus: e.detail }); });
  // The main page's event must never reach a view; one that does is reported once.
  var leaked = false;
  try {
    await K.event.listen('fullscreen-intent', function () {
      if (!leaked) report('failure', { leaked: true });
      leaked = true;
    });
  } catch (e) { /* the test sees the refusal in the tool's lines */ }
  try {
    session = await K.core.invoke('fullscreen_connect', {});
  } catch (e) {
    session = null;
  }
  pending.splice(0).forEach(function (item) { report(item[0], item[1]); });
})();
