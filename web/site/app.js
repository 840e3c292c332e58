// The receiver's page: renders the last state message of the native side, posts one action per
// listener gesture, and smooths the moments in which its own request and the next state message
// disagree. It holds no receiver logic. Every text from the broadcast goes in as text, never as
// markup; images only from "data:image/" URIs.
'use strict';
(function () {
  const tr = (s) => (window.tr ? window.tr(s) : s);
  // Marks a source text that is translated later, where it is shown (the dictionary checker reads it).
  const T = (s) => s;
  const bridge = window.chrome && window.chrome.webview;
  const post = (o) => { if (bridge) bridge.postMessage(o); };
  // The page's clock: one function, so tests can replace it (window.mivoNow) instead of sleeping.
  const now = () => (typeof window.mivoNow === 'function' ? window.mivoNow() : Date.now());
  const $ = (id) => document.getElementById(id);
  // Writes only what changed: an unchanged text written again still costs style and layout work
  // four times a second.
  const setText = (el, text) => { if (el.textContent !== text) el.textContent = text; };
  // The same for a property (title, disabled, value): a write of the value it holds still costs
  // the engine a style pass over the element.
  const setProp = (el, key, value) => { if (el[key] !== value) el[key] = value; };
  // Numbers, units and ranges inside right-to-left text keep their own order ("9630 kHz",
  // "144–27000"): a left-to-right isolate around them (U+2066 ... U+2069).
  const ltr = (s) => '\u2066' + s + '\u2069';
  // Text from outside (the broadcast's labels, texts and programmes, a file's name) as shown: a
  // control character (C0, DEL, C1) is drawn by the fonts as an empty box, and a bidirectional
  // embedding, override or isolate, or a line or paragraph separator, reorders or breaks what
  // follows it on the page. Each is shown as its escape ("\x1B", "\u202E"), as the programs' logs
  // write broadcast text; the joiners and marks that scripts need stay.
  const HIDDEN = /[\u0000-\u001F\u007F-\u009F\u2028-\u202E\u2066-\u2069\uFFF9-\uFFFB]/g;
  const printable = (s) => String(s).replace(HIDDEN, (c) => {
    const v = c.charCodeAt(0);
    return v < 0x80 ? '\\x' + v.toString(16).toUpperCase().padStart(2, '0') : '\\u' + v.toString(16).toUpperCase().padStart(4, '0');
  });
  window.mivoPrintable = printable;
  // Icons come from the page's own shapes (the symbols in index.html), never from emoji or symbol
  // characters, which a system without an emoji font cannot draw.
  const SVG_NS = 'http://www.w3.org/2000/svg';
  function icon(name) {
    const svg = document.createElementNS(SVG_NS, 'svg');
    svg.setAttribute('class', 'ico');
    svg.setAttribute('aria-hidden', 'true');
    const use = document.createElementNS(SVG_NS, 'use');
    use.setAttribute('href', '#i-' + name);
    svg.appendChild(use);
    return svg;
  }
  function setIcon(el, name) {
    const use = el.querySelector('use');
    if (use.getAttribute('href') !== '#i-' + name) use.setAttribute('href', '#i-' + name);
  }

  const HOLD_MS = 700, SETTING_HOLD_MS = 1500;
  const FALLBACK_BANDS = { drm30: [[144, 30000]], am: [[144, 30000]], 'drm+': [[87500, 108000]], fm: [[87500, 108000]] };
  const DEFAULT_FREQ = { drm30: 9630, am: 9630, 'drm+': 98000, fm: 98000 };
  const MODES = ['drm30', 'drm+', 'am', 'fm'];
  const PTYPES = ['', T('新闻'), T('时事'), T('资讯'), T('体育'), T('教育'), T('戏剧'), T('文化'), T('科学'), T('综合'), T('流行音乐'), T('摇滚音乐'),
    T('轻音乐'), T('轻古典'), T('严肃古典'), T('其他音乐'), T('天气'), T('财经'), T('儿童节目'), T('社会事务'), T('宗教'), T('听众热线'), T('旅游'),
    T('休闲'), T('爵士音乐'), T('乡村音乐'), T('民族音乐'), T('怀旧音乐'), T('民谣音乐'), T('纪录片')];
  const LANGS = { eng: T('英语'), chi: T('中文'), zho: T('中文'), ara: T('阿拉伯语'), fra: T('法语'), fre: T('法语'), deu: T('德语'), ger: T('德语'),
    spa: T('西班牙语'), por: T('葡萄牙语'), rus: T('俄语'), hin: T('印地语'), jpn: T('日语'), kor: T('韩语'), ind: T('印尼语'), ben: T('孟加拉语'),
    urd: T('乌尔都语'), ita: T('意大利语'), per: T('波斯语'), tur: T('土耳其语') };

  const S = {
    running: false, selected: -1, services: [], freq: 9630, mode: 'drm30', epg: {}, guideSid: null,
    tunerConnected: false, pendingSid: 0, caps: null,
    holdBand: 0, holdAm: 0, holdRtl: 0, holdSdr: 0, holdSettings: 0,
    last: null, presets: [], presetSort: 'time', mfSpacing: 9, texts: [], slides: {}, infoPage: 0,
    gridSig: '', audioSig: '', fmStereoShown: false, spectrumOn: false, spectrum: null, drawn: null,
    volumeHeld: false, view: 'main', input: { kind: 'frontend' }
  };
  window.mivoPage = S;  // for the tests: the page's state, read only

  // ---------- storage ----------
  function readJson(key, fallback) {
    try {
      const v = JSON.parse(localStorage.getItem(key));
      return v === null || v === undefined ? fallback : v;
    } catch (e) { return fallback; }
  }
  function loadPresets() {
    const list = readJson('hxr_presets', []);
    S.presets = Array.isArray(list) ? list.filter((p) => p && typeof p === 'object' && MODES.includes(p.mode) &&
      Number.isFinite(p.freq) && typeof p.label === 'string') : [];
  }
  function savePresets() { try { localStorage.setItem('hxr_presets', JSON.stringify(S.presets)); } catch (e) { /* full */ } }
  function bandMemory() { const m = readJson('mivo.bandfreq', {}); return m && typeof m === 'object' && !Array.isArray(m) ? m : {}; }
  function rememberFreq(mode, khz) {
    const m = bandMemory();
    m[mode] = Math.round(khz);
    try { localStorage.setItem('mivo.bandfreq', JSON.stringify(m)); } catch (e) { /* full */ }
  }

  // ---------- frequencies ----------
  const isMhz = (mode) => mode === 'fm' || mode === 'drm+';
  const unitOf = (mode) => (isMhz(mode) ? 'MHz' : 'kHz');
  function bandsOf(mode) {
    const caps = S.caps;
    if (caps && caps.bands && Array.isArray(caps.bands[mode])) return caps.bands[mode].filter((r) => Array.isArray(r) && r.length === 2);
    return FALLBACK_BANDS[mode] || [];
  }
  function modeAvailable(mode) { return !(S.caps && S.caps.modes && S.caps.modes[mode] === false); }
  function inRanges(mode, khz) { return bandsOf(mode).some((r) => khz >= r[0] && khz <= r[1]); }
  function clampToRanges(mode, khz) {
    const rs = bandsOf(mode);
    if (!rs.length || inRanges(mode, khz)) return khz;
    let best = khz, dist = Infinity;
    for (const r of rs) for (const e of [r[0], r[1]]) if (Math.abs(e - khz) < dist) { dist = Math.abs(e - khz); best = e; }
    return best;
  }
  function fmtFreq(khz, mode) {
    if (khz === null || khz === undefined || !Number.isFinite(khz)) return '——';
    if (!isMhz(mode)) return String(Math.round(khz));
    const k = Math.round(khz);
    const d = k % 100 === 0 ? 1 : k % 10 === 0 ? 2 : 3;
    return (k / 1000).toFixed(d);
  }
  function fmtRanges(mode) {
    return ltr(bandsOf(mode).map((r) => fmtFreq(r[0], mode) + '–' + fmtFreq(r[1], mode)).join(', ') + ' ' + unitOf(mode));
  }
  function parseFreq(text, mode) {
    let t = String(text).trim().replace(',', '.');
    if (t === '' || !/^[0-9]*\.?[0-9]*$/.test(t) || t === '.') return null;
    const v = Number(t);
    if (!Number.isFinite(v)) return null;
    if (!isMhz(mode)) return Math.round(v);
    const to10 = (khz) => Math.round(khz / 10) * 10;
    if (!t.includes('.')) {
      for (const f of [1000, 100, 10, 1]) {
        const k = to10(v * f);
        if (inRanges(mode, k)) return k;
      }
    }
    return to10(v * 1000);
  }
  function stepFreq(khz, mode, dir) {
    if (isMhz(mode)) {
      const base = Math.round(khz);
      return dir > 0 ? (Math.floor(base / 100) + 1) * 100 : (Math.ceil(base / 100) - 1) * 100;
    }
    const step = khz <= 1710 ? S.mfSpacing : 5;
    return khz + dir * step;
  }

  // ---------- toasts and views ----------
  let toastTimer = 0, toastHeld = false;
  // ms Infinity: the text stays until the listener acts (a click or a key anywhere).
  function toast(text, ms) {
    const t = $('toast');
    t.textContent = text;
    t.classList.remove('hidden');
    clearTimeout(toastTimer);
    toastHeld = ms === Infinity;
    if (!toastHeld) toastTimer = setTimeout(() => t.classList.add('hidden'), ms || 1800);
  }
  function releaseToast() {
    if (!toastHeld) return;
    toastHeld = false;
    $('toast').classList.add('hidden');
  }
  // Reasons that end reception: the page then says only "Not receiving", so the reason stays.
  const ENDING_TOASTS = new Set(['录音无法播放，接收已停止：%s']);
  let audioTimer = 0;
  function showView(v) {
    if (!['main', 'svc', 'guide', 'settings'].includes(v)) v = 'main';
    S.view = v;
    for (const el of document.querySelectorAll('.view')) el.classList.toggle('active', el.id === 'view-' + v);
    for (const b of document.querySelectorAll('#rail .nav')) b.classList.toggle('active', b.dataset.view === v);
    clearInterval(audioTimer);
    if (v === 'settings') {
      post({ action: 'audio_devs' });
      audioTimer = setInterval(() => post({ action: 'audio_devs' }), 3000);
    }
  }

  // The settings view, in settings.js: it shares the page's state and these helpers.
  const settings = window.mivoSettingsView({ S, $, tr, T, post, now, setText, num, toast, lang, ltr, printable, fmtFreq, unitOf,
    HOLD_MS, SETTING_HOLD_MS });

  // ---------- tuning ----------
  function setFreq(khz, action) {
    let k = khz;
    if (!inRanges(S.mode, k)) {
      k = clampToRanges(S.mode, k);
      toast(tr('超出可调范围') + ' · ' + fmtRanges(S.mode));
    }
    S.freq = k;
    S.holdBand = now() + HOLD_MS;
    rememberFreq(S.mode, k);
    if (action === 'tune') post({ action: 'tune', khz: k, mode: S.mode });
    else post({ action: 'freq', khz: k });
    renderFreqInput();
    renderMain();
  }
  function switchBand(mode) {
    if (mode === S.mode) return;
    if (!modeAvailable(mode)) { toast(tr('当前前端不支持该频段')); return; }
    rememberFreq(S.mode, S.freq);
    const mem = bandMemory()[mode];
    let k;
    if (Number.isFinite(mem) && inRanges(mode, mem)) k = mem;
    else if (inRanges(mode, S.freq)) k = S.freq;
    else k = clampToRanges(mode, DEFAULT_FREQ[mode]);
    S.mode = mode;
    S.freq = k;
    S.holdBand = now() + HOLD_MS;
    rememberFreq(mode, k);
    post({ action: 'band', mode: mode, khz: k });
    renderFreqInput();
    renderMain();
  }
  function presetKey(p) { return p.mode === 'drm30' || p.mode === 'drm+' ? 'd:' + p.sid + ':' + Math.round(p.freq) : 'a:' + p.mode + ':' + Math.round(p.freq); }
  function presetUsable(p) { return modeAvailable(p.mode) && inRanges(p.mode, p.freq); }
  function tuneToPreset(p) {
    if (!presetUsable(p)) { toast(tr('当前前端不支持该频段')); return; }
    rememberFreq(S.mode, S.freq);
    S.mode = p.mode;
    S.freq = p.freq;
    S.pendingSid = p.sid || 0;
    S.holdBand = now() + HOLD_MS;
    rememberFreq(p.mode, p.freq);
    post({ action: 'tune', khz: p.freq, mode: p.mode });
    showView('main');
  }

  // ---------- the current station ----------
  const isDrmMode = (m) => m !== 'am' && m !== 'fm';
  function heroCur() {
    const m = S.last;
    if (!isDrmMode(S.mode)) {
      const k = m && m.sig && Number.isFinite(m.sig.freq_khz) ? m.sig.freq_khz : S.freq;
      const band = S.mode.toUpperCase();
      return { sid: 0, mode: S.mode, freq: Math.round(k), label: band + ' ' + fmtFreq(k, S.mode) + ' ' + unitOf(S.mode),
        am: m && m.am, fm: m && m.fm, pseudo: true };
    }
    return S.services.find((s) => s.selected) || null;
  }
  function displayMode() {
    if (!isDrmMode(S.mode)) return S.mode.toUpperCase();
    const rob = S.last && S.last.sig && S.last.sig.rob;
    if (rob === 'E') return 'DRM+';
    if (['A', 'B', 'C', 'D'].includes(rob)) return 'DRM30';
    return S.mode === 'drm+' ? 'DRM+' : 'DRM30';
  }
  function monogram(label) {
    const s = String(label || '');
    const cjk = Array.from(s).filter((c) => /[\u3400-\u9FFF\uF900-\uFAFF]/.test(c));
    if (cjk.length) return cjk.slice(0, 2).join('');
    const alnum = Array.from(s).filter((c) => /[A-Za-z0-9]/.test(c));
    if (alnum.length) return alnum.slice(0, 3).join('').toUpperCase();
    const chars = Array.from(s.replace(HIDDEN, '').trim());
    return chars.length ? chars.slice(0, 2).join('') : '·';
  }
  function monogramColours(label) {
    let h = 0;
    const s = String(label || '');
    for (let i = 0; i < s.length; i++) h = (Math.imul(h, 31) + s.charCodeAt(i)) >>> 0;
    const hue = h % 360;
    return 'linear-gradient(135deg, hsl(' + hue + ', 48%, 38%), hsl(' + (hue + 24) + ', 52%, 24%))';
  }
  window.mivoMonogram = { text: monogram, colours: monogramColours };
  function isImageUri(u) { return typeof u === 'string' && u.startsWith('data:image/'); }
  // The logo's content as a key, so that a state message with the same station leaves the element
  // (and its decoded image) alone.
  const logoKeys = new WeakMap();
  function fillLogo(el, st) {
    const key = !st ? '' : st.pseudo ? 'p:' + st.mode : isImageUri(st.logo) ? st.logo : 'm:' + (st.label || '');
    if (logoKeys.get(el) === key) return;
    logoKeys.set(el, key);
    el.textContent = '';
    el.className = el.className.replace(/\b(am|fm)\b/g, '').trim();
    el.style.background = '';
    if (!st) { el.textContent = '·'; return; }
    if (st.pseudo) { el.classList.add(st.mode); el.textContent = st.mode.toUpperCase(); return; }
    if (isImageUri(st.logo)) {
      const img = document.createElement('img');
      img.alt = '';
      img.src = st.logo;
      el.appendChild(img);
      return;
    }
    el.textContent = monogram(st.label);
    el.style.background = monogramColours(st.label);
  }
  function serviceTags(s) {
    const tags = [];
    if (s.pseudo) {
      if (s.mode === 'am') tags.push(T('同步检波'));
      else tags.push(S.fmStereoShown ? T('立体声') : T('单声道'));
      return tags;
    }
    if ((s.is_audio && s.audio_ca) || (!s.is_audio && s.data_ca)) tags.push(T('加密'));
    const dtype = String(s.dtype || '');
    if (dtype.includes('Slide') || s.has_slide || (S.slides[s.sid] && S.slides[s.sid].list.length)) tags.push(T('幻灯片'));
    if (s.has_text || dtype.includes('Text')) tags.push(T('文本'));
    if (Array.isArray(S.epg[hex6(s.sid)]) && S.epg[hex6(s.sid)].length) tags.push(T('节目单'));
    return tags;
  }
  const hex6 = (sid) => ('000000' + (Number(sid) >>> 0).toString(16).toUpperCase()).slice(-6);
  function kbps(v) { return v > 1000 ? v / 1000 : v; }
  function infoPages(s) {
    const m = S.last || {};
    if (!s) return [];
    if (s.pseudo && s.mode === 'am') {
      const a = m.am || {};
      const bw = ['3', '4.5', '6', '9'][a.bw] || '–';
      return [tr('带宽') + ' ' + bw + ' kHz',
        tr('载波偏移') + ' ' + num(a.offset, 1) + ' Hz · ' + tr('调制度') + ' ' + num(a.mod, 0) + '% · ' + tr('衰落') + ' ' + num(a.fading, 1) + ' dB'];
    }
    if (s.pseudo) {
      const f = m.fm || {};
      const de = Number.isFinite(f.deemph) ? f.deemph : 50;
      const first = S.fmStereoShown ? tr('立体声') + ' ' + num((f.blend || 0) * 100, 0) + '%' : tr('单声道') + ' · ' + de + ' µs';
      return [first, tr('导频偏移') + ' ' + num(f.offset, 1) + ' Hz · MPX ' + num(f.mpx, 1) + ' dBFS'];
    }
    const pages = [];
    if (s.is_audio) {
      const am = [tr('单声道'), tr('PS立体声'), tr('立体声')][s.amode];
      pages.push([s.codec || '--', am || '', Number.isFinite(s.abr) && s.abr > 0 ? ltr(num(kbps(s.abr), 1) + ' kbps') : ''].filter(Boolean).join(' · '));
    }
    if (s.dtype || (Number.isFinite(s.dbr) && s.dbr > 0)) pages.push([s.dtype || tr('数据'), Number.isFinite(s.dbr) && s.dbr > 0 ? ltr(num(kbps(s.dbr), 1) + ' kbps') : ''].filter(Boolean).join(' · '));
    const lang = LANGS[s.lang] ? tr(LANGS[s.lang]) : s.lang || '';
    const pt = Number.isInteger(s.ptype) && s.ptype > 0 && s.ptype < PTYPES.length ? tr(PTYPES[s.ptype]) : '';
    pages.push([ltr('SId ' + hex6(s.sid)), lang, pt].filter(Boolean).join(' · '));
    return pages;
  }
  function num(v, d) { return Number.isFinite(v) ? v.toFixed(d) : '–'; }

  // ---------- rendering ----------
  function renderMain() {
    const m = S.last || {};
    const sig = m.sig || {};
    const drm = isDrmMode(S.mode);
    const cur = heroCur();
    const lock = sig.lock !== undefined ? !!sig.lock : !!sig.fac_lock;
    // Figures.
    const snrEl = $('figSnr'), secEl = $('figMer');
    if (drm) {
      setText(snrEl, num(sig.snr, 1));
      setText($('figSecondKey'), 'MER');
      setText($('figSecondUnit'), 'dB');
      setText(secEl, num(sig.mer, 1));
    } else {
      const d = S.mode === 'am' ? m.am || {} : m.fm || {};
      setText(snrEl, S.running ? num(d.snr, 1) : '–');
      setText($('figSecondKey'), tr('电平'));
      const rf = m.rf || {};
      setText($('figSecondUnit'), rf.unit === 'dBuV' ? 'dBµV' : 'dBFS');
      setText(secEl, S.running ? num(rf.level, 0) : '–');
    }
    // A figure the receiver does not measure now (no lock: "–") is grey, never green.
    const snrClass = 'num ' + (!S.running || snrEl.textContent === '–' ? 'grey' : lock ? 'green' : 'gold');
    if (snrEl.className !== snrClass) snrEl.className = snrClass;
    // Status line.
    let status;
    if (!S.running) status = T('未在接收');
    else if (!drm) status = lock ? T('收听中') : T('信号弱');
    else if (sig.tx_stop === 2) status = T('本频率已停播');
    else if (sig.tx_stop === 1) status = T('本频率即将停播');
    // Live only while the heard service's decoded audio reaches the listener; its sound gone
    // while the lock still holds is an interruption.
    else if (!lock) status = T('正在搜索…');
    // A data service has no audio of its own: the audio heard before it was chosen plays on, and
    // the status names that service (its sound's state is that service's).
    else if (cur && cur.is_audio === false) {
      const audio = m.audio || {};
      const heard = S.services.find((x) => x.idx === audio.heard_idx);
      status = !heard ? T('数据') : audio.interrupted ? T('信号中断')
        : tr(T('数据服务 · 正在收听：%s')).replace('%s', () => '\u2068' + printable(heard.label || '–') + '\u2069');
    }
    else status = (m.audio || {}).playing ? T('正在直播') : (m.audio || {}).interrupted ? T('信号中断') : T('无可解码音频');
    setText($('status'), tr(status));
    setText($('heroLabel'), cur ? printable(cur.label || '–') : '–');
    setText($('heroFreq'), fmtFreq(S.freq, S.mode));
    setText($('heroUnit'), unitOf(S.mode));
    setText($('heroMode'), displayMode());
    setIcon($('btnPlay'), S.running ? 'stop' : 'play');
    setProp($('btnPlay'), 'title', tr(S.running ? T('停止接收') : T('开始接收')));
    fillLogo($('heroLogo'), cur);
    const tags = $('heroTags');
    const tagList = cur ? serviceTags(cur).map(tr) : [];
    const tagSig = tagList.join('\n');
    if (tags.dataset.sig !== tagSig) {
      tags.dataset.sig = tagSig;
      tags.textContent = '';
      for (const t of tagList) { const e = document.createElement('span'); e.className = 'tag'; e.textContent = t; tags.appendChild(e); }
    }
    const pages = infoPages(cur);
    setText($('heroInfo'), pages.length ? pages[S.infoPage % pages.length] : '');
    setIcon($('heroStar'), cur && isPreset(cur) ? 'star-on' : 'star');
    renderGrid();
    renderText();
    renderSlides();
    const audio = m.audio || {};
    if (!S.volumeHeld && Number.isFinite(audio.volume)) setProp($('volume'), 'value', String(audio.volume));
    setIcon($('btnMute'), audio.muted ? 'muted' : 'volume');
    // The tooltip names what a click does: unmute while muted.
    setProp($('btnMute'), 'title', tr(audio.muted ? T('取消静音') : T('静音')));
    $('playing').classList.toggle('hidden', !audio.playing);
    setText($('spectrumTitle'), ltr(displayMode() + ' ±' + (Number.isFinite(m.spec_span_khz) ? m.spec_span_khz / 2 : '–') + ' kHz'));
    const am = m.am || {};
    $('btnAmPanel').classList.toggle('hidden', S.mode !== 'am');
    if (now() >= S.holdAm) {
      for (const b of document.querySelectorAll('[data-ambw]')) b.classList.toggle('on', Number(b.dataset.ambw) === am.bw);
      for (const b of document.querySelectorAll('[data-amnr]')) b.classList.toggle('on', Number(b.dataset.amnr) === (am.nr > 0 ? 3 : 0));
    }
  }
  function renderGrid() {
    const grid = $('serviceGrid');
    const list = isDrmMode(S.mode) ? S.services : [];
    const show = list.length >= 2;
    grid.classList.toggle('hidden', !show);
    setProp($('btnPrev'), 'disabled', false);
    setProp($('btnNext'), 'disabled', false);
    if (!show) { S.gridSig = ''; grid.textContent = ''; return; }
    // Rebuilt only when what it shows changes: a rebuild under the pointer would swallow a click.
    const sig = JSON.stringify(list.map((s) => [s.idx, s.sid, s.selected, s.label, s.codec, s.abr, s.amode, isPreset(s),
      (s.logo || '').length, serviceTags(s)]));
    if (sig === S.gridSig) return;
    S.gridSig = sig;
    grid.textContent = '';
    for (const s of list.slice(0, 4)) {
      const card = document.createElement('button');
      card.className = 'card' + (s.selected ? ' sel' : '');
      card.dataset.idx = s.idx;
      const logo = document.createElement('div');
      logo.className = 'logo';
      fillLogo(logo, s);
      const body = document.createElement('div');
      const name = document.createElement('div');
      name.className = 'name';
      name.textContent = printable(s.label || '–');
      const sub = document.createElement('div');
      sub.className = 'sub';
      sub.textContent = [s.codec, Number.isFinite(s.abr) && s.abr > 0 ? ltr(num(kbps(s.abr), 1) + ' kbps') : ''].filter(Boolean).join(' · ');
      body.append(name, sub);
      card.append(logo, body);
      card.addEventListener('click', () => post({ action: 'select', idx: s.idx }));
      grid.appendChild(card);
    }
  }
  function renderText() {
    const el = $('progText');
    const texts = isDrmMode(S.mode) && S.last && Array.isArray(S.last.text) ? S.last.text.filter((t) => typeof t === 'string') : [];
    if (!texts.length) { el.classList.add('hidden'); return; }
    const t = texts[texts.length - 1];
    el.classList.remove('hidden');
    setText(el, printable(t));
    if (!S.texts.length || S.texts[S.texts.length - 1].text !== t) {
      S.texts.push({ text: t, time: now() });
      if (S.texts.length > 200) S.texts.shift();
    }
  }
  function currentSlides() {
    const cur = heroCur();
    return cur && !cur.pseudo ? S.slides[cur.sid] : null;
  }
  let slideShown = null;
  function renderSlides() {
    const box = $('slides');
    const cur = heroCur();
    const h = currentSlides();
    const waiting = cur && !cur.pseudo && (cur.has_slide || String(cur.dtype || '').includes('Slide'));
    if (!h || !h.list.length) {
      box.classList.toggle('hidden', !waiting);
      $('slideWait').classList.toggle('hidden', !waiting);
      $('slideImg').classList.add('hidden');
      setText($('slideCount'), '0 / 0');
      return;
    }
    box.classList.remove('hidden');
    $('slideWait').classList.add('hidden');
    const img = $('slideImg');
    img.classList.remove('hidden');
    const s = h.list[h.shown];
    // Compared with the URI last set, not read back from the element: reading a large data URI
    // back out of the DOM copies it every time.
    if (slideShown !== s.uri) { slideShown = s.uri; img.src = s.uri; }
    setText($('slideCount'), (h.shown + 1) + ' / ' + h.list.length);
  }
  function addSlide(slide) {
    const cur = S.services.find((s) => s.selected);
    if (!cur || !slide || slide.clear || !isImageUri(slide.uri)) return;
    const h = S.slides[cur.sid] || (S.slides[cur.sid] = { list: [], shown: 0 });
    const followed = h.shown === h.list.length - 1 || !h.list.length;
    h.list.push({ uri: slide.uri, name: typeof slide.name === 'string' ? slide.name : '', label: cur.label || '' });
    if (h.list.length > 24) { h.list.shift(); h.shown = Math.max(0, h.shown - 1); }
    if (followed) h.shown = h.list.length - 1;
  }
  function isPreset(s) {
    const p = presetOf(s);
    return S.presets.some((q) => presetKey(q) === presetKey(p));
  }
  function presetOf(s) {
    if (s.pseudo) return { sid: 0, label: s.label, freq: Math.round(S.freq), mode: S.mode, logo: '', ts: now() };
    return { sid: Number(s.sid) >>> 0, label: s.label || '', freq: Math.round(S.freq), mode: S.mode === 'drm+' ? 'drm+' : 'drm30',
      logo: isImageUri(s.logo) ? s.logo : '', ts: now() };
  }
  function renderPresets() {
    const list = $('presetList');
    setText($('presetCount'), String(S.presets.length));
    const order = { drm30: 0, 'drm+': 1, am: 2, fm: 3 };
    const sorted = S.presets.slice();
    if (S.presetSort === 'time') sorted.sort((a, b) => (b.ts || 0) - (a.ts || 0));
    else if (S.presetSort === 'freq') sorted.sort((a, b) => a.freq - b.freq);
    else if (S.presetSort === 'name') sorted.sort((a, b) => String(a.label).localeCompare(String(b.label), 'zh'));
    else sorted.sort((a, b) => order[a.mode] - order[b.mode] || a.freq - b.freq);
    const sig = JSON.stringify([S.presetSort, sorted.map((p) => [presetKey(p), p.label, presetUsable(p)])]);
    if (list.dataset.sig === sig) return;
    list.dataset.sig = sig;
    list.textContent = '';
    for (const p of sorted) {
      const row = document.createElement('div');
      row.className = 'preset' + (presetUsable(p) ? '' : ' disabled');
      const logo = document.createElement('div');
      logo.className = 'logo';
      fillLogo(logo, p.mode === 'am' || p.mode === 'fm' ? { pseudo: true, mode: p.mode } : p);
      const name = document.createElement('div');
      name.className = 'name';
      name.textContent = printable(p.label || '–');
      const f = document.createElement('div');
      f.className = 'num';
      f.textContent = ltr(fmtFreq(p.freq, p.mode) + ' ' + unitOf(p.mode));
      const rm = document.createElement('button');
      rm.appendChild(icon('close'));
      rm.title = tr('删除');
      rm.addEventListener('click', (e) => {
        e.stopPropagation();
        S.presets = S.presets.filter((q) => presetKey(q) !== presetKey(p));
        savePresets();
        renderPresets();
        renderMain();
      });
      row.append(logo, name, f, rm);
      row.addEventListener('click', () => tuneToPreset(p));
      list.appendChild(row);
    }
  }
  function renderSvcAside() {
    const m = S.last || {};
    const sig = m.sig || {};
    const cur = heroCur();
    setText($('asideDevice'), printable(m.device || '–'));
    setText($('asideStation'), cur ? printable(cur.label || '–') + ' · ' + ltr(fmtFreq(S.freq, S.mode) + ' ' + unitOf(S.mode)) : '–');
    const bar = (id, v) => {
      const w = Math.max(0, Math.min(100, v)) + '%';
      const el = $(id);
      if (el.style.width !== w) el.style.width = w;
    };
    if (isDrmMode(S.mode)) {
      setText($('barSecondKey'), 'MER');
      bar('barSnr', (sig.snr || 0) / 30 * 100);
      bar('barMer', (sig.mer || 0) / 30 * 100);
    } else {
      const d = S.mode === 'am' ? m.am || {} : m.fm || {};
      bar('barSnr', (d.snr || 0) / 30 * 100);
      setText($('barSecondKey'), tr('电平'));
      const rf = m.rf || {};
      bar('barMer', rf.unit === 'dBuV' ? (rf.level || 0) / 80 * 100 : (rf.level || -100) + 100);
    }
    const lock = sig.lock !== undefined ? !!sig.lock : !!sig.fac_lock;
    setText($('asideLock'), tr(!S.running ? T('未在接收') : lock ? T('已锁定') : T('未锁定')));
    // What the run lost, said only when it lost something.
    const loss = m.losses || {};
    const lost = [];
    if (loss.dropouts > 0)
      lost.push(tr('音频中断 %d 次（共 %s 秒）').replace('%d', String(loss.dropouts))
        .replace('%s', (loss.dropout_s || 0).toFixed(1)));
    // What the decoder stood in with for lost audio and was still heard (a fade, a concealed
    // frame): no silence, so apart from the dropouts.
    if (loss.concealed_s >= 0.05) lost.push(tr('掩蔽音频 %s 秒').replace('%s', loss.concealed_s.toFixed(1)));
    if (loss.underruns > 0) lost.push(tr('声卡欠载 %d 次').replace('%d', String(loss.underruns)));
    if (loss.overflows > 0) lost.push(tr('输入溢出 %d 次').replace('%d', String(loss.overflows)));
    if (loss.dropped_s > 0) lost.push(tr('输入丢弃 %s 秒').replace('%s', loss.dropped_s.toFixed(2)));
    if (loss.file_failed) lost.push(tr('音频文件写入失败'));
    setText($('asideLosses'), lost.join(' · '));
    $('asideLosses').classList.toggle('hidden', lost.length === 0);
    for (const b of document.querySelectorAll('.band')) {
      b.classList.toggle('on', b.dataset.mode === S.mode);
      const ok = modeAvailable(b.dataset.mode);
      setProp(b, 'disabled', !ok);
      setProp(b, 'title', ok ? '' : tr('当前前端不支持该频段'));
    }
    setText($('ranges'), fmtRanges(S.mode));
    setText($('freqUnit'), unitOf(S.mode));
  }
  function renderFreqInput() {
    const input = $('freqInput');
    if (document.activeElement !== input) setProp(input, 'value', fmtFreq(S.freq, S.mode));
  }
  const isFile = () => S.input.kind === 'file';
  function renderTune() {
    // A recording plays at its own frequency: nothing to tune, no tuner to speak of.
    const file = isFile();
    setProp($('btnTune'), 'disabled', file || !S.tunerConnected);
    for (const id of ['freqInput', 'stepUp', 'stepDown']) setProp($(id), 'disabled', file);
    if (file) setText($('tunerState'), tr('正在播放录音') + ' · ' + (typeof S.input.name === 'string' ? '\u2068' + printable(S.input.name) + '\u2069' : ''));
    else setText($('tunerState'), tr(S.tunerConnected ? T('Tuner 已连接') : T('未连接 Tuner')));
  }
  function localDayKey(t) { const d = new Date(t * 1000); return d.getFullYear() * 10000 + (d.getMonth() + 1) * 100 + d.getDate(); }
  // The guide station's programmes with their local day, worked out once per guide received.
  let guideCache = { epg: null, sid: null, progs: [] };
  function guideProgrammes(sid) {
    if (guideCache.epg !== S.epg || guideCache.sid !== sid) {
      const list = Array.isArray(S.epg[hex6(sid)]) ? S.epg[hex6(sid)] : [];
      guideCache = { epg: S.epg, sid: sid, progs: list.filter((p) => p && Number.isFinite(p.start)).map((p) => ({ p: p, day: localDayKey(p.start) })) };
    }
    return guideCache.progs;
  }
  let guideSig = { epg: null, text: '' };
  function renderGuide() {
    const stations = S.services.filter((s) => Array.isArray(S.epg[hex6(s.sid)]) && S.epg[hex6(s.sid)].length);
    $('navGuide').classList.toggle('hidden', !stations.length);
    if (!stations.length) { guideSig = { epg: null, text: '' }; if (S.view === 'guide') showView('main'); return; }
    if (S.guideSid === null || !stations.some((s) => s.sid === S.guideSid)) {
      const sel = stations.find((s) => s.selected);
      S.guideSid = (sel || stations[0]).sid;
    }
    const progs = guideProgrammes(S.guideSid);
    const days = [...new Set(progs.map((q) => q.day))].sort();
    const today = localDayKey(now() / 1000), tomorrow = localDayKey(now() / 1000 + 86400);
    if (!days.includes(S.guideDay)) S.guideDay = days.includes(today) ? today : days[0];
    const t = now() / 1000;
    const shown = progs.filter((q) => q.day === S.guideDay);
    const phase = (p) => { const dur = Number.isFinite(p.dur) ? p.dur : 0; return t >= p.start && t < p.start + dur ? 'now' : t >= p.start + dur ? 'past' : ''; };
    // Rebuilt only when what it shows changes (a new guide, another station or day, a programme
    // that starts or ends): a rebuild under the pointer would swallow a click on a tab.
    const sig = JSON.stringify([stations.map((s) => [s.sid, s.label]), S.guideSid, S.guideDay, today, days]) + shown.map((q) => phase(q.p)).join();
    if (guideSig.epg === S.epg && guideSig.text === sig) return;
    guideSig = { epg: S.epg, text: sig };
    const bar = $('guideStations');
    bar.textContent = '';
    for (const s of stations) {
      const b = document.createElement('button');
      b.className = 'seg' + (s.sid === S.guideSid ? ' on' : '');
      b.textContent = printable(s.label || hex6(s.sid));
      b.addEventListener('click', () => { S.guideSid = s.sid; S.guideDay = null; renderGuide(); });
      bar.appendChild(b);
    }
    const tabs = $('guideDays');
    tabs.textContent = '';
    if (days.length > 1) for (const d of days) {
      const b = document.createElement('button');
      b.className = 'seg' + (d === S.guideDay ? ' on' : '');
      b.textContent = d === today ? tr('今天') : d === tomorrow ? tr('明天') : String(Math.floor(d / 100) % 100).padStart(2, '0') + '/' + String(d % 100).padStart(2, '0');
      b.addEventListener('click', () => { S.guideDay = d; renderGuide(); });
      tabs.appendChild(b);
    }
    const list = $('guideList');
    list.textContent = '';
    for (const { p } of shown) {
      const row = document.createElement('div');
      const dur = Number.isFinite(p.dur) ? p.dur : 0;
      const state = phase(p);
      row.className = 'prog' + (state ? ' ' + state : '');
      const d = new Date(p.start * 1000);
      const time = document.createElement('span');
      time.className = 'num';
      time.textContent = String(d.getHours()).padStart(2, '0') + ':' + String(d.getMinutes()).padStart(2, '0');
      const name = document.createElement('span');
      name.textContent = typeof p.name === 'string' ? printable(p.name) : '';
      const len = document.createElement('span');
      len.className = 'num';
      len.textContent = Math.round(dur / 60) + ' min';
      row.append(time, name, len);
      if (state === 'now') { const o = document.createElement('span'); o.className = 'onair'; o.textContent = tr('正在播出'); row.appendChild(o); }
      list.appendChild(row);
    }
  }
  // ---------- state messages ----------
  function onState(m) {
    S.last = m;
    S.running = !!m.running;
    if (Number.isInteger(m.selected)) S.selected = m.selected;
    S.services = Array.isArray(m.services) ? m.services.filter((s) => s && typeof s === 'object' && Number.isFinite(s.sid)) : [];
    if (m.caps && typeof m.caps === 'object') S.caps = m.caps;
    S.tunerConnected = !!m.tuner_connected;
    if (m.epg && typeof m.epg === 'object' && !Array.isArray(m.epg)) S.epg = m.epg;
    const sig = m.sig && typeof m.sig === 'object' ? m.sig : (m.sig = {});
    if (now() < S.holdBand) { sig.mode = S.mode; sig.freq_khz = S.freq; }
    if (MODES.includes(sig.mode)) S.mode = sig.mode;
    S.input = m.input && typeof m.input === 'object' ? m.input : { kind: 'frontend' };
    if (Number.isFinite(sig.freq_khz)) S.freq = sig.freq_khz;
    else if (isFile()) S.freq = null;  // a recording whose frequency nobody knows
    if (!isDrmMode(S.mode)) { S.services = []; S.selected = -1; m.text = []; }
    if (S.pendingSid) {
      const s = S.services.find((x) => x.sid === S.pendingSid);
      if (s) { if (!s.selected) post({ action: 'select', idx: s.idx }); S.pendingSid = 0; }
    }
    if (S.mode === 'fm' && m.fm && typeof m.fm === 'object') {
      if (m.fm.pilot && m.fm.blend >= 0.2) S.fmStereoShown = true;
      else if (!m.fm.pilot || m.fm.blend < 0.05) S.fmStereoShown = false;
    }
    if (m.slide && typeof m.slide === 'object') addSlide(m.slide);
    if (Array.isArray(m.spectrum)) {
      S.spectrum = m.spectrum.map((v) => (Number.isFinite(v) ? Math.max(0, Math.min(255, v)) : 0));
      requestSpectrum();
    }
    renderMain();
    renderSvcAside();
    renderPresets();
    renderGuide();
    renderTune();
    renderFreqInput();
    settings.render();
    // The receiver's state is on the page: its controls show from this frame on.
    document.documentElement.classList.remove('waiting');
  }
  window.mivoOnState = onState;  // the tests' entry, the same path as a native message

  // ---------- spectrum ----------
  // Drawn in animation frames while the drawn trace moves towards the last one received, and no
  // longer: a trace that has arrived, or a panel that is closed, costs no frames (a frame is the
  // whole canvas, painted in software).
  let spectrumFrame = 0;
  function requestSpectrum() {
    if (S.spectrumOn && !spectrumFrame) spectrumFrame = requestAnimationFrame(drawSpectrum);
  }
  function drawSpectrum() {
    spectrumFrame = 0;
    if (!S.spectrumOn) return;
    const c = $('spectrum');
    const dpr = window.devicePixelRatio || 1;
    const w = Math.max(1, Math.round(c.clientWidth * dpr)), h = Math.max(1, Math.round(c.clientHeight * dpr));
    if (c.width !== w || c.height !== h) { c.width = w; c.height = h; }
    const g = c.getContext('2d');
    g.clearRect(0, 0, w, h);
    const src = S.spectrum;
    if (!src || src.length !== 256) return;
    if (!S.drawn) S.drawn = src.slice();
    let moving = false;
    for (let i = 0; i < 256; i++) {
      const step = (src[i] - S.drawn[i]) * 0.3;
      // Within a quarter of a level (a fraction of a pixel) the trace has arrived.
      if (Math.abs(step) > 0.075) {
        S.drawn[i] += step;
        moving = true;
      } else S.drawn[i] = src[i];
    }
    if (moving) requestSpectrum();
    g.strokeStyle = '#37D98A';
    g.lineWidth = dpr;
    g.beginPath();
    for (let i = 0; i < 256; i++) {
      const x = (i + 0.5) * w / 256, y = h - S.drawn[i] / 255 * h;
      if (i) g.lineTo(x, y); else g.moveTo(x, y);
    }
    g.stroke();
    g.strokeStyle = 'rgba(243,246,243,0.25)';
    g.beginPath();
    g.moveTo(w / 2, 0);
    g.lineTo(w / 2, h);
    g.stroke();
  }
  window.mivoDrawSpectrum = drawSpectrum;

  // ---------- overlays ----------
  function showSheet(items) {
    const o = $('overlay');
    o.textContent = '';
    const sheet = document.createElement('div');
    sheet.className = 'sheet';
    for (const it of items) {
      const row = document.createElement('div');
      row.className = 'item';
      const t = document.createElement('span');
      t.className = 't';
      t.textContent = it.time;
      const x = document.createElement('span');
      x.textContent = printable(it.text);
      row.append(t, x);
      sheet.appendChild(row);
    }
    o.appendChild(sheet);
    o.classList.remove('hidden');
  }

  // ---------- controls ----------
  function wire() {
    for (const b of document.querySelectorAll('#rail .nav')) b.addEventListener('click', () => showView(b.dataset.view));
    $('btnPlay').addEventListener('click', () => post({ action: S.running ? 'stop' : 'start' }));
    const step = (dir) => {
      const list = S.services;
      if (!list.length || !isDrmMode(S.mode)) { post({ action: S.running ? 'stop' : 'start' }); return; }
      let i = list.findIndex((s) => s.selected);
      i = i < 0 ? 0 : (i + dir + list.length) % list.length;
      post({ action: 'select', idx: list[i].idx });
    };
    $('btnPrev').addEventListener('click', () => step(-1));
    $('btnNext').addEventListener('click', () => step(1));
    $('btnMute').addEventListener('click', () => post({ action: 'mute', on: !(S.last && S.last.audio && S.last.audio.muted) }));
    const vol = $('volume');
    vol.addEventListener('pointerdown', () => { S.volumeHeld = true; });
    window.addEventListener('pointerup', () => { S.volumeHeld = false; });
    vol.addEventListener('input', () => post({ action: 'volume', v: Math.max(0, Math.min(100, Math.round(Number(vol.value)))) }));
    $('btnSpectrum').addEventListener('click', () => {
      S.spectrumOn = !S.spectrumOn;
      $('spectrumPanel').classList.toggle('hidden', !S.spectrumOn);
      if (S.spectrumOn) { $('amPanel').classList.add('hidden'); S.drawn = null; requestSpectrum(); }
      post({ action: 'spectrum', on: S.spectrumOn });
    });
    $('btnAmPanel').addEventListener('click', () => {
      const open = $('amPanel').classList.contains('hidden');
      $('amPanel').classList.toggle('hidden', !open);
      if (open && S.spectrumOn) { S.spectrumOn = false; $('spectrumPanel').classList.add('hidden'); post({ action: 'spectrum', on: false }); }
    });
    for (const b of document.querySelectorAll('[data-ambw]')) b.addEventListener('click', () => {
      S.holdAm = now() + HOLD_MS;
      for (const x of document.querySelectorAll('[data-ambw]')) x.classList.toggle('on', x === b);
      post({ action: 'am_bw', v: Number(b.dataset.ambw) });
    });
    for (const b of document.querySelectorAll('[data-amnr]')) b.addEventListener('click', () => {
      S.holdAm = now() + HOLD_MS;
      for (const x of document.querySelectorAll('[data-amnr]')) x.classList.toggle('on', x === b);
      post({ action: 'am_nr', v: Number(b.dataset.amnr) });
    });
    $('heroInfo').addEventListener('click', () => { S.infoPage++; renderMain(); });
    $('heroStar').addEventListener('click', () => {
      const cur = heroCur();
      if (!cur || !Number.isFinite(S.freq)) return;  // a preset needs its frequency
      const p = presetOf(cur);
      const k = presetKey(p);
      if (S.presets.some((q) => presetKey(q) === k)) S.presets = S.presets.filter((q) => presetKey(q) !== k);
      else S.presets.push(p);
      savePresets();
      S.gridSig = '';
      renderPresets();
      renderMain();
    });
    $('progText').addEventListener('click', () => {
      const p = (v) => String(v).padStart(2, '0');
      showSheet(S.texts.slice().reverse().map((t) => {
        const d = new Date(t.time);
        return { time: p(d.getHours()) + ':' + p(d.getMinutes()) + ':' + p(d.getSeconds()), text: t.text };
      }));
    });
    $('overlay').addEventListener('click', (e) => { if (e.target === $('overlay') && !$('overlay').dataset.keep) $('overlay').classList.add('hidden'); });
    const slideMove = (dir) => {
      const h = currentSlides();
      if (!h || !h.list.length) return;
      h.shown = (h.shown + dir + h.list.length) % h.list.length;
      renderSlides();
    };
    $('slidePrev').addEventListener('click', () => slideMove(-1));
    $('slideNext').addEventListener('click', () => slideMove(1));
    $('slideSave').addEventListener('click', () => {
      const h = currentSlides();
      if (h && h.list.length) post({ action: 'save_slide', uri: h.list[h.shown].uri, name: h.list[h.shown].name });
    });
    for (const b of document.querySelectorAll('.band')) b.addEventListener('click', () => switchBand(b.dataset.mode));
    const input = $('freqInput');
    const typed = () => parseFreq(input.value, S.mode);
    input.addEventListener('change', () => { const k = typed(); if (k !== null) setFreq(k, 'freq'); else renderFreqInput(); });
    input.addEventListener('keydown', (e) => {
      if (e.key !== 'Enter') return;
      const k = typed();
      if (k === null) { renderFreqInput(); return; }
      if (S.tunerConnected) { setFreq(k, 'tune'); showView('main'); } else setFreq(k, 'freq');
    });
    $('stepUp').addEventListener('click', () => setFreq(stepFreq(S.freq, S.mode, 1), 'freq'));
    $('stepDown').addEventListener('click', () => setFreq(stepFreq(S.freq, S.mode, -1), 'freq'));
    $('btnTune').addEventListener('click', () => {
      if (!S.tunerConnected) return;
      const k = typed();
      setFreq(k === null ? S.freq : k, 'tune');
      showView('main');
    });
    $('presetSort').addEventListener('change', () => { S.presetSort = $('presetSort').value; renderPresets(); });
    settings.wire();
    window.addEventListener('hashchange', () => showView(location.hash.slice(1)));
    window.addEventListener('resize', requestSpectrum);  // the canvas takes the new size
  }
  function lang() { return window.i18n ? window.i18n.lang : 'zh'; }

  // ---------- start ----------
  function onMessage(e) {
    const m = e.data;
    if (!m || typeof m !== 'object' || Array.isArray(m)) return;
    if (m.type === 'state') onState(m);
    else if (m.type === 'toast' && typeof m.msg === 'string') {
      // An argument (a folder) fills the text's %s, isolated so that it keeps its order in
      // right-to-left text; a function as the replacement takes '$' in it literally.
      // A reason the page has words for (a recording that cannot be played) is said in them, the
      // file's name in its place; else the argument as the native side wrote it.
      const named = typeof m.reason === 'string' && typeof m.reason_arg === 'string';
      const said = named ? tr(m.reason).replace('%s', () => '\u2068' + printable(m.reason_arg) + '\u2069')
        : typeof m.arg === 'string' ? printable(m.arg) : null;
      const arg = said !== null ? '\u2068' + said + '\u2069' : '';
      toast(tr(m.msg).replace('%s', () => arg), ENDING_TOASTS.has(m.msg) ? Infinity : 0);
    }
    else if (m.type === 'audio_devs') settings.renderAudioDevs(m);
  }
  loadPresets();
  wire();
  showView(location.hash ? location.hash.slice(1) : 'main');
  renderFreqInput();
  renderPresets();
  if (bridge) bridge.addEventListener('message', onMessage);
  // A held reason goes with the listener's next act, after that act has seen it.
  for (const ev of ['pointerdown', 'keydown']) document.addEventListener(ev, releaseToast, true);
  post({ action: 'hello', lang: lang() });
})();
