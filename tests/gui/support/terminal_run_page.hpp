#pragma once
// Page script for one terminal run as the dashboard makes it, all through the native
// facilities: the main socket, a session, its socket, then the "test" command, which the
// tests' CLI stand-in answers.

namespace tarvex::test {

// window.terminal_run(wsUrl, secret, onBytes) resolves to the run's finish message once the
// session socket has closed; onBytes gets each binary message's Uint8Array, in order.
inline const char* terminal_run_script = R"(
window.terminal_run = async function (ws, secret, onBytes) {
  const D = window.__DESKTOP__, base = ws.replace(/^ws:/, 'http:');
  const headers = {authorization: secret, 'content-type': 'application/json'};
  let opened, finished, closed;
  const openedP = new Promise(r => opened = r);
  const finishedP = new Promise(r => finished = r);
  const closedP = new Promise(r => closed = r);
  const main = await D.websocket.connect(ws + '/ws', {protocols: [secret]}, m => {
    if (m.type !== 'Text') return;
    const msg = JSON.parse(m.data);
    if (msg.key === 'opened') opened(msg.data.clientId);
    if (String(msg.key).startsWith('finish:')) finished(msg);
  });
  const clientId = await openedP;
  const created = await D.http.fetch(base + '/session',
      {method: 'POST', headers, body: JSON.stringify({clientId})});
  const {sessionId} = await created.json();
  await D.websocket.connect(ws + '/ws/session/' + sessionId, {protocols: [secret]}, m => {
    if (m.type === 'Binary') onBytes(m.data);
    else if (m.type === 'Close') closed();
  });
  // The server attaches the socket just after its 101.
  await new Promise(r => setTimeout(r, 100));
  const started = await D.http.fetch(base + '/test/' + sessionId + '/start',
      {method: 'POST', headers, body: '{}'});
  if (started.status !== 204) throw new Error('start answered ' + started.status);
  await closedP;
  const finish = await finishedP;
  await main.close();
  return finish;
};
)";

} // namespace tarvex::test
