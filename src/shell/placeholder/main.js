// Stand-in page: proves the plumbing (page files, calls, bridge events).
async function call(method, ...args) {
  const res = await fetch('/ipc/' + method, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify(args),
  });
  const body = await res.json();
  if (body && typeof body.__err === 'string' && body.__err) throw new Error(body.__err);
  return body ? body.data : undefined;
}

function renderStatus(s) {
  document.getElementById('status').textContent = JSON.stringify(s);
}

call('GetInfo').then(
  (info) => { document.getElementById('info').textContent = JSON.stringify(info); },
  (e) => { document.getElementById('info').textContent = '初始化失败：' + e.message; });
if (window.orvaneBridge && window.orvaneBridge.on) window.orvaneBridge.on('status', renderStatus);
document.getElementById('quit').addEventListener('click', () => call('Quit').catch(() => {}));
