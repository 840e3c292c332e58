// The settings view: the front ends and their panels (RTL-SDR, SDRplay), the update, usage-report
// and language rows and the sound-card list. The page (app.js) hands in its state and helpers and
// calls render() with each state message; this part posts the listener's changes.
'use strict';
window.mivoSettingsView = function (P) {
  const { S, $, tr, T, post, now, setText, num, toast, lang, printable, HOLD_MS, SETTING_HOLD_MS } = P;
  const FE_STATE_BAD = ['dll32', 'dlldep', 'dllbad', 'apibad'];
  const FE_STATE_WARN = ['nodll', 'noapi', 'noaccess', 'nosvc', 'oldapi', 'busy'];
  function renderFrontends() {
    const m = S.last || {};
    const box = $('frontends');
    const list = Array.isArray(m.frontends) ? m.frontends : [];
    const file = m.input && m.input.kind === 'file' ? m.input : null;
    const sig = JSON.stringify([list, m.frontend, m.frontend_switching, file]);
    if (box.dataset.sig === sig) return;
    box.dataset.sig = sig;
    box.textContent = '';
    if (file) {
      // A recording is the input for the whole run: it stands where the front ends would.
      const card = document.createElement('button');
      card.className = 'fe cur';
      card.disabled = true;
      const name = document.createElement('bdi');
      name.className = 'fe-name';
      name.textContent = typeof file.name === 'string' ? printable(file.name) : '';
      const st = document.createElement('div');
      st.className = 'state';
      st.textContent = tr('录音文件') + (Number.isFinite(file.khz) ? ' · ' + P.ltr(P.fmtFreq(file.khz, S.mode) + ' ' + P.unitOf(S.mode)) : '');
      card.append(name, st);
      box.appendChild(card);
      return;
    }
    for (const f of list) {
      if (!f || typeof f !== 'object') continue;
      const cur = f.id === m.frontend;
      const card = document.createElement('button');
      card.className = 'fe' + (cur ? ' cur' : '');
      card.disabled = cur || !f.present;
      const name = document.createElement('div');
      name.textContent = typeof f.name === 'string' ? printable(f.name) : String(f.id);
      const st = document.createElement('div');
      st.className = 'state';
      let word;
      if (cur && m.frontend_switching) word = T('正在切换前端…');
      else if (FE_STATE_BAD.includes(f.state)) { word = T('驱动库无法使用'); st.classList.add('bad'); }
      else if (FE_STATE_WARN.includes(f.state)) { word = { nodll: T('缺少驱动库'), noapi: T('缺少 API'), noaccess: T('无访问权限'), nosvc: T('API 服务未运行'), oldapi: T('API 版本过旧'), busy: T('设备被占用') }[f.state]; st.classList.add('warn'); }
      else word = cur ? T('当前使用') : f.present ? T('已连接') : T('未连接');
      st.textContent = tr(word);
      card.append(name, st);
      card.addEventListener('click', () => post({ action: 'frontend', id: f.id }));
      box.appendChild(card);
    }
  }
  function renderRtl() {
    const m = S.last || {};
    const show = m.frontend === 'rtlsdr' && m.rtl && typeof m.rtl === 'object';
    $('rtlPanel').classList.toggle('hidden', !show);
    if (!show || now() < S.holdRtl) return;
    const r = m.rtl;
    const steps = Array.isArray(r.steps) ? r.steps.filter(Number.isFinite) : [];
    const auto = !(r.gain >= 0);
    $('rtlAuto').classList.toggle('on', auto);
    $('rtlManual').classList.toggle('on', !auto);
    const slider = $('rtlGain');
    slider.max = Math.max(0, steps.length - 1);
    slider.disabled = auto || !steps.length;
    if (!auto && steps.length) slider.value = nearestIndex(steps, r.gain);
    setText($('rtlGainText'), auto ? tr('自动') : num(r.gain / 10, 1) + ' dB');
    setText($('ppmText'), Number.isFinite(r.ppm) ? String(r.ppm) : '0');
  }
  function nearestIndex(steps, v) {
    let best = 0;
    for (let i = 1; i < steps.length; i++) if (Math.abs(steps[i] - v) < Math.abs(steps[best] - v)) best = i;
    return best;
  }
  function sdrSteps() {
    const d = S.last && S.last.sdr;
    const steps = d && Array.isArray(d.steps) ? d.steps.filter(Number.isFinite) : [];
    return [...new Set(steps)].sort((a, b) => a - b);
  }
  function renderSdr() {
    const m = S.last || {};
    const show = m.frontend === 'sdrplay' && m.sdr && typeof m.sdr === 'object';
    $('sdrPanel').classList.toggle('hidden', !show);
    if (!show || now() < S.holdSdr) return;
    const d = m.sdr;
    setText($('sdrModel'), 'SDRplay ' + (typeof d.model === 'string' ? d.model : ''));
    const steps = sdrSteps();
    const auto = !(d.atten >= 0);
    $('sdrAuto').classList.toggle('on', auto);
    $('sdrManual').classList.toggle('on', !auto);
    const slider = $('sdrAtten');
    slider.max = Math.max(0, steps.length - 1);
    slider.disabled = auto || !steps.length;
    const shown = auto ? d.applied : d.atten;
    if (steps.length && Number.isFinite(shown) && shown >= 0) slider.value = nearestIndex(steps, shown);
    setText($('sdrAttenText'), (auto ? tr('自动') + ' · ' : '') + (Number.isFinite(shown) && shown >= 0 ? shown + ' dB' : '–'));
    const ports = Array.isArray(d.ports) ? d.ports.filter((p) => typeof p === 'string') : [];
    $('sdrPorts').classList.toggle('hidden', ports.length < 2);
    const pb = $('sdrPortButtons');
    const psig = JSON.stringify([ports, d.port]);
    if (pb.dataset.sig !== psig) {
      pb.dataset.sig = psig;
      pb.textContent = '';
      for (const p of ports) {
        const b = document.createElement('button');
        b.className = 'seg' + (p === d.port ? ' on' : '');
        b.textContent = { a: 'A', b: 'B', c: 'C', hiz: 'Hi-Z' }[p] || p;
        b.addEventListener('click', () => { S.holdSdr = now() + HOLD_MS; post({ action: 'sdr_port', id: p }); });
        pb.appendChild(b);
      }
    }
    $('sdrBiasRow').classList.toggle('hidden', !d.biast_port);
    for (const b of document.querySelectorAll('[data-biast]')) b.classList.toggle('on', Number(b.dataset.biast) === (d.biast ? 1 : 0));
    $('sdrNotchRow').classList.toggle('hidden', !d.notch_ok);
    for (const b of document.querySelectorAll('[data-notch]')) b.classList.toggle('on', Number(b.dataset.notch) === (d.notch ? 1 : 0));
  }
  function renderUpdate() {
    const m = S.last || {};
    setText($('version'), typeof m.version === 'string' ? m.version : '–');
    setText($('installId'), typeof m.install_id === 'string' ? m.install_id : '–');
    const u = m.upd && typeof m.upd === 'object' ? m.upd : {};
    let text;
    if (!u.configured) text = T('未配置更新源');
    else if (u.status === 'checking') text = T('正在检查…');
    else if (u.status === 'latest') text = T('已是最新版本');
    else if (u.status === 'found') text = T('发现新版本');
    else if (u.status === 'error') text = T('检查失败');
    else text = null;
    if (text) setText($('updStatus'), tr(text));
    else if (Number.isFinite(u.last_check) && u.last_check > 0) {
      const d = new Date(u.last_check * 1000);
      const p = (v) => String(v).padStart(2, '0');
      setText($('updStatus'), tr('上次检查') + ' ' + d.getFullYear() + '-' + p(d.getMonth() + 1) + '-' + p(d.getDate()) + ' ' + p(d.getHours()) + ':' + p(d.getMinutes()));
    } else setText($('updStatus'), '');
    $('updCheck').classList.toggle('hidden', !u.configured);
    if (now() >= S.holdSettings) {
      for (const b of document.querySelectorAll('[data-ch]')) b.classList.toggle('on', b.dataset.ch === (u.channel === 'beta' ? 'beta' : 'stable'));
      $('updAuto').classList.toggle('on', !!u.auto);
      const st = m.stats && typeof m.stats === 'object' ? m.stats : {};
      $('statsRow').classList.toggle('hidden', !st.configured);
      $('statsOn').classList.toggle('on', !!st.on);
      if (m.mf_spacing === 9 || m.mf_spacing === 10) S.mfSpacing = m.mf_spacing;
      for (const b of document.querySelectorAll('[data-mf]')) b.classList.toggle('on', Number(b.dataset.mf) === S.mfSpacing);
      for (const b of document.querySelectorAll('[data-fmst]')) b.classList.toggle('on', Number(b.dataset.fmst) === m.fm_stereo);
    }
  }

  function wire() {
    // RTL-SDR.
    const rtlSteps = () => (S.last && S.last.rtl && Array.isArray(S.last.rtl.steps) ? S.last.rtl.steps.filter(Number.isFinite) : []);
    $('rtlAuto').addEventListener('click', () => { S.holdRtl = now() + HOLD_MS; post({ action: 'rtl_gain', v: -1 }); });
    $('rtlManual').addEventListener('click', () => {
      S.holdRtl = now() + HOLD_MS;
      const steps = rtlSteps();
      post({ action: 'rtl_gain', v: steps.length ? steps[nearestIndex(steps, 300)] : 300 });
    });
    $('rtlGain').addEventListener('input', () => {
      const steps = rtlSteps();
      if (!steps.length) return;
      S.holdRtl = now() + HOLD_MS;
      const v = steps[Math.max(0, Math.min(steps.length - 1, Number($('rtlGain').value)))];
      setText($('rtlGainText'), num(v / 10, 1) + ' dB');
      post({ action: 'rtl_gain', v: v });
    });
    const ppm = (dir, e) => {
      S.holdRtl = now() + HOLD_MS;
      const curPpm = Number($('ppmText').textContent) || 0;
      const v = Math.max(-200, Math.min(200, curPpm + dir * (e.shiftKey ? 10 : 1)));
      setText($('ppmText'), String(v));
      post({ action: 'rtl_ppm', v: v });
    };
    $('ppmUp').addEventListener('click', (e) => ppm(1, e));
    $('ppmDown').addEventListener('click', (e) => ppm(-1, e));
    // SDRplay.
    $('sdrAuto').addEventListener('click', () => { S.holdSdr = now() + HOLD_MS; post({ action: 'sdr_atten', v: -1 }); });
    $('sdrManual').addEventListener('click', () => {
      S.holdSdr = now() + HOLD_MS;
      const steps = sdrSteps();
      const d = S.last && S.last.sdr;
      const start = d && d.applied >= 0 ? d.applied : 20;
      post({ action: 'sdr_atten', v: steps.length ? steps[nearestIndex(steps, start)] : 20 });
    });
    $('sdrAtten').addEventListener('input', () => {
      const steps = sdrSteps();
      if (!steps.length) return;
      S.holdSdr = now() + HOLD_MS;
      post({ action: 'sdr_atten', v: steps[Math.max(0, Math.min(steps.length - 1, Number($('sdrAtten').value)))] });
    });
    for (const b of document.querySelectorAll('[data-biast]')) b.addEventListener('click', () => { S.holdSdr = now() + HOLD_MS; post({ action: 'sdr_biast', v: Number(b.dataset.biast) }); });
    for (const b of document.querySelectorAll('[data-notch]')) b.addEventListener('click', () => { S.holdSdr = now() + HOLD_MS; post({ action: 'sdr_notch', v: Number(b.dataset.notch) }); });
    // Settings.
    const setting = (sel, attr, action, conv) => {
      for (const b of document.querySelectorAll(sel)) b.addEventListener('click', () => {
        S.holdSettings = now() + SETTING_HOLD_MS;
        for (const x of document.querySelectorAll(sel)) x.classList.toggle('on', x === b);
        post({ action: action, v: conv(b.dataset[attr]) });
      });
    };
    setting('[data-mf]', 'mf', 'mf_spacing', (v) => { S.mfSpacing = Number(v); return Number(v); });
    setting('[data-fmst]', 'fmst', 'fm_stereo', Number);
    setting('[data-ch]', 'ch', 'upd_channel', String);
    const toggle = (id, action) => $(id).addEventListener('click', () => {
      S.holdSettings = now() + SETTING_HOLD_MS;
      const on = !$(id).classList.contains('on');
      $(id).classList.toggle('on', on);
      post({ action: action, v: on ? 1 : 0 });
    });
    toggle('updAuto', 'upd_auto');
    toggle('statsOn', 'stats_on');
    $('updCheck').addEventListener('click', () => post({ action: 'upd_check' }));
    $('audioDev').addEventListener('change', () => post({ action: 'audio_dev', name: $('audioDev').value }));
    $('openPro').addEventListener('click', (e) => { e.preventDefault(); post({ action: 'open_pro', lang: lang() }); });
    $('openLicense').addEventListener('click', (e) => { e.preventDefault(); post({ action: 'open_license', lang: lang() }); });
    $('copyId').addEventListener('click', () => {
      const id = $('installId').textContent;
      const done = () => { $('copyId').textContent = tr('已复制'); setTimeout(() => { $('copyId').textContent = tr('复制'); }, 1400); };
      if (navigator.clipboard && navigator.clipboard.writeText) navigator.clipboard.writeText(id).then(done, done); else done();
    });
    const ls = $('langSelect');
    const i18n = window.i18n;
    if (i18n && Array.isArray(i18n.langs)) {
      for (const l of i18n.langs) {
        const o = document.createElement('option');
        o.value = l.code;
        o.textContent = l.name;
        ls.appendChild(o);
      }
      ls.value = i18n.lang;
      ls.addEventListener('change', () => {
        try { localStorage.setItem('mivo.lang', ls.value); } catch (e) { /* full */ }
        toast(i18n.trIn(T('更改语言后重启软件生效'), ls.value), 3200);
      });
    }
  }
  function renderAudioDevs(m) {
    const sel = $('audioDev');
    const list = Array.isArray(m.list) ? m.list.filter((d) => typeof d === 'string') : [];
    const current = typeof m.sel === 'string' ? m.sel : '';
    const def = typeof m.def === 'string' ? m.def : '';
    const names = list.slice();
    if (current && !names.includes(current)) names.push(current);
    const sig = JSON.stringify([names, current, def, list]);
    if (sel.dataset.sig === sig) return;
    sel.dataset.sig = sig;
    sel.textContent = '';
    const first = document.createElement('option');
    first.value = '';
    first.textContent = tr('跟随系统默认') + (def ? ' (' + def + ')' : '');
    sel.appendChild(first);
    for (const n of names) {
      const o = document.createElement('option');
      o.value = n;
      o.textContent = list.includes(n) ? n : n + ' · ' + tr('未连接');
      sel.appendChild(o);
    }
    sel.value = current;
  }

  function render() {
    renderFrontends();
    renderRtl();
    renderSdr();
    renderUpdate();
  }
  return { render, wire, renderAudioDevs };
};
