// The page's first form: it says "hello" to the native side and shows the last state message.
'use strict';
(function () {
  const status = document.getElementById('status');
  const state = document.getElementById('state');
  const input = document.getElementById('input');
  const bridge = window.chrome && window.chrome.webview;
  if (!bridge) {
    status.textContent = 'no native bridge';
    return;
  }
  let count = 0;
  bridge.addEventListener('message', (e) => {
    const m = e.data;
    if (!m || typeof m !== 'object') return;
    if (m.type === 'state') {
      count += 1;
      status.textContent = 'state ' + count;
      if (typeof m.frontend === 'string') input.textContent = m.frontend;
      state.textContent = JSON.stringify(m, null, 2);
    }
  });
  bridge.postMessage({ action: 'hello' });
  status.textContent = 'hello sent';
})();
