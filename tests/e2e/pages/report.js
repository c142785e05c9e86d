// Sends what a test page saw to the test's report sink (SINK is prepended by the fake gateway), which
// outlives the gateway.
function report(kind, data) {
  const body = JSON.stringify(Object.assign({ kind: kind, page: location.pathname }, data || {}));
  return fetch(SINK + '/report', { method: 'POST', mode: 'no-cors', body: body }).catch(() => {});
}
function beacon(kind, data) {
  navigator.sendBeacon(SINK + '/report', JSON.stringify(Object.assign({ kind: kind, page: location.pathname }, data || {})));
}
// Settles a bridge call into a word: ALLOWED (with the answer), DENIED (with the error), NOIPC, TIMEOUT.
function outcome(api, name) {
  if (!api || typeof api.invoke !== 'function') return Promise.resolve('NOIPC');
  let p;
  try { p = api.invoke(name); } catch (e) { return Promise.resolve('DENIED:' + e); }
  const timeout = new Promise((resolve) => setTimeout(() => resolve('TIMEOUT'), 3000));
  return Promise.race([p.then((v) => 'ALLOWED:' + JSON.stringify(v), (e) => 'DENIED:' + (e && e.message)), timeout]);
}
