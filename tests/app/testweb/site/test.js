// The test page's script: records what the native side posts and what the policy refuses.
'use strict';
window.externalRan = true;
window.received = [];
window.violations = [];
document.addEventListener('securitypolicyviolation', (e) => window.violations.push(e.violatedDirective));
window.chrome.webview.addEventListener('message', (e) => window.received.push(e.data));
window.chrome.webview.postMessage({ action: 'hello' });
