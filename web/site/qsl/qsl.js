// The page half of the QSL card: the profile rows of the settings view (kept in step with the
// native profile, which is the only copy), the QSL button of the now-playing view, the
// full-window preview of the card in a shadow root, and the 1080 x 1920 PNG that "qsl_save"
// carries. Reception data and the listener's text reach the card only as text content.
'use strict';
(function () {
  const tr = (s) => (window.tr ? window.tr(s) : s);
  const T = (s) => s;
  const bridge = window.chrome && window.chrome.webview;
  const post = (o) => { if (bridge) bridge.postMessage(o); };
  const $ = (id) => document.getElementById(id);
  const cards = window.qslCards;
  const STYLES = window.QSL_STYLES || {};
  const FIELDS = ['call', 'name', 'qth', 'ant', 'rx'];
  const W = 1080, H = 1920;
  const SVGNS = 'http://www.w3.org/2000/svg';

  const Q = { profile: null, card: null, curStyle: null, ready: false, drm: false, saving: false, renderGen: 0,
    cardRoot: null, shadow: null };
  const fontState = { bundles: {}, faces: {}, maps: {} };
  window.QSL_FONTDATA = window.QSL_FONTDATA || {};

  const cardLang = () => cards.cardLang(Q.profile);
  const tc = (k) => (window.i18n ? window.i18n.trIn(k, cardLang()) : k);
  function status(text, error) {
    const m = $('qsl-msg');
    if (!m) return;
    m.textContent = text || '';
    m.classList.toggle('err', !!error);
  }
  const overlayOpen = () => !$('qsl-ov').classList.contains('hidden');

  // ---------- settings rows ----------
  function availableStyles() {
    const list = Q.profile && Array.isArray(Q.profile.styles) ? Q.profile.styles.filter((s) => typeof s === 'string' &&
      Object.prototype.hasOwnProperty.call(STYLES, s)) : [];
    return list.length ? list : ['night'];
  }
  function updateCounter(f) {
    const input = $('qsl-' + f), cnt = $('qsl-' + f + '-cnt');
    const lim = Q.profile && Q.profile.limits && Number.isInteger(Q.profile.limits[f]) ? Q.profile.limits[f] : 0;
    const n = Array.from(input.value).length;
    cnt.textContent = n + '/' + lim;
    cnt.classList.toggle('over', lim > 0 && n > lim);
  }
  function fillSelect(sel, items, value) {
    sel.textContent = '';
    for (const [v, text] of items) {
      const o = document.createElement('option');
      o.value = v;
      o.textContent = text;
      sel.appendChild(o);
    }
    sel.value = value;
  }
  function onProfile(p) {
    if (!p || typeof p !== 'object') return;
    Q.profile = p;
    const fields = p.fields && typeof p.fields === 'object' ? p.fields : {};
    for (const f of FIELDS) {
      const input = $('qsl-' + f);
      if (document.activeElement !== input && !input.dataset.bad) input.value = typeof fields[f] === 'string' ? fields[f] : '';
      updateCounter(f);
    }
    $('qsl-qr').classList.toggle('on', p.qr === true);
    const styles = availableStyles();
    fillSelect($('qsl-style'), styles.map((s) => [s, tr(STYLES[s].name)]), styles.includes(p.style) ? p.style : styles[0]);
    const langs = (window.i18n && window.i18n.langs) || [];
    fillSelect($('qsl-lang'), [['', tr('跟随界面语言')]].concat(langs.map((l) => [l.code, l.name])),
      typeof p.lang === 'string' ? p.lang : '');
  }
  function onField(m) {
    if (!FIELDS.includes(m.field)) return;
    const input = $('qsl-' + m.field), err = $('qsl-' + m.field + '-err');
    if (m.ok === true) {
      err.textContent = '';
      delete input.dataset.bad;
      const v = typeof m.value === 'string' ? m.value : '';
      if (Q.profile && Q.profile.fields) Q.profile.fields[m.field] = v;
      input.value = v;
    } else {
      err.textContent = m.err === 'too_long' ? tr('超过长度上限，未保存')
        : m.field === 'call' ? tr('呼号只能使用英文字母、数字和 / - _ . ,，未保存')
          : tr('含有不能使用的字符（如换行、控制字符），未保存');
      input.dataset.bad = '1';
    }
    updateCounter(m.field);
  }
  function onState(m) {
    Q.ready = m.qsl_ready === true;
    const mode = m.sig && m.sig.mode;
    Q.drm = mode === 'drm30' || mode === 'drm+';
    const b = $('m-qsl');
    b.classList.toggle('hidden', !Q.drm);
    b.disabled = !Q.ready;
    // A recording whose frequency is not known gets no card: the listener is asked for it.
    const unknownFreq = m.input && m.input.kind === 'file' && !Number.isFinite(m.input.khz);
    b.title = Q.ready ? tr('生成 QSL 卡') : unknownFreq ? tr('录音的频率未知：请用 --frequency 指明后再生成 QSL 卡')
      : tr('收听同一电台满 1 分钟后才能生成 QSL 卡');
  }

  // ---------- preview ----------
  function layoutFrame() {
    const st = $('qsl-stage');
    let s = Math.min((st.clientWidth - 8) / W, (st.clientHeight - 8) / H);
    if (!(s > 0)) s = 0.3;
    $('qsl-frame').style.width = Math.floor(W * s) + 'px';
    $('qsl-frame').style.height = Math.floor(H * s) + 'px';
    $('qsl-host').style.transform = 'scale(' + s + ')';
  }
  function openPreview() {
    if (!Q.ready) return;
    Q.card = null;
    Q.curStyle = null;  // a newly opened preview starts with the profile's default style
    $('qsl-ov').classList.remove('hidden');
    $('qsl-save').disabled = true;
    status(tr('正在载入外观…'));
    post({ action: 'qsl_card' });
    layoutFrame();
  }
  function closePreview() {
    if (Q.saving) return;
    $('qsl-ov').classList.add('hidden');
    Q.renderGen++;
    if (Q.cardRoot) Q.cardRoot.remove();
    Q.cardRoot = null;
    Q.card = null;
  }
  function renderStyleChips() {
    const box = $('qsl-styles');
    box.textContent = '';
    for (const s of availableStyles()) {
      const b = document.createElement('button');
      b.className = 'qsl-chip' + (s === Q.curStyle ? ' on' : '');
      b.textContent = tr(STYLES[s].name);
      b.dataset.style = s;
      b.addEventListener('click', () => {
        if (Q.saving || !Q.card) return;
        Q.curStyle = s;
        renderStyleChips();
        render();
      });
      box.appendChild(b);
    }
  }
  function onCard(m) {
    if (!overlayOpen()) return;
    if (m.ready !== true) { status(tr('收听同一电台满 1 分钟后才能生成 QSL 卡'), true); return; }
    Q.card = m;
    onProfile(m.profile);
    const avail = availableStyles();
    if (!avail.includes(Q.curStyle)) Q.curStyle = Q.profile && avail.includes(Q.profile.style) ? Q.profile.style : avail[0];
    renderStyleChips();
    layoutFrame();
    return render();
  }
  function shadowRoot() {
    if (!Q.shadow) {
      Q.shadow = $('qsl-host').attachShadow({ mode: 'open' });
      const st = document.createElement('style');
      st.textContent = ':host{all:initial;display:block}';
      Q.shadow.appendChild(st);
    }
    return Q.shadow;
  }
  async function render() {
    const gen = ++Q.renderGen;
    const style = STYLES[Q.curStyle], card = Q.card;
    $('qsl-save').disabled = true;
    status(tr('正在载入外观…'));
    try {
      await Promise.all(style.fonts.map(loadFont));
      if (gen !== Q.renderGen) return;
      const root = build(style, card);
      const sh = shadowRoot();
      if (Q.cardRoot) Q.cardRoot.remove();
      sh.appendChild(root);
      Q.cardRoot = root;
      await loadText(style.fonts, root.textContent);
      if (document.fonts && document.fonts.ready) await document.fonts.ready;
      if (gen !== Q.renderGen) return;
      fit(root);
      $('qsl-save').disabled = false;
      status('');
    } catch (e) {
      if (gen === Q.renderGen) status(tr('外观载入失败'), true);
    }
  }

  // ---------- building a card ----------
  const RTL = /[\u0590-\u08ff\ufb1d-\ufdff\ufe70-\ufeff]/;
  const CHINESE_ONLY = ['ZCOOL QingKe HuangYou', 'ZCOOL XiaoWei', 'Ma Shan Zheng'];
  function fontList(value) {
    let list = value.split(',').map((s) => s.trim()).filter(Boolean);
    const bare = (s) => s.replace(/^['"]|['"]$/g, '');
    list = list.filter((f) => !CHINESE_ONLY.includes(bare(f)));
    const after = (names, add) => {
      let at = -1;
      list.forEach((f, i) => { if (names.includes(bare(f))) at = i; });
      if (at >= 0 && !list.some((f) => bare(f) === add)) list.splice(at + 1, 0, "'" + add + "'");
    };
    after(['Noto Serif SC', 'Source Han Serif SC'], 'Cambria');
    after(['Noto Sans SC'], 'Segoe UI');
    return list.join(',');
  }
  function build(style, card) {
    const lang = cardLang();
    const zhjako = lang === 'zh' || lang === 'ja' || lang === 'ko';
    const d = cards.slotData(card, lang);
    const tpl = document.createElement('template');
    tpl.innerHTML = style.html;  // the layout's own fixed markup; no data is in it
    const root = tpl.content.firstElementChild;
    // Fixed texts first, so that data never passes through the dictionary.
    if (window.i18n) window.i18n.translateDom(root, lang);
    const all = (sel) => [root].concat(Array.from(root.querySelectorAll('*'))).filter((e) => e.matches(sel));
    for (const e of all('[data-opt]')) {
      const v = d[e.getAttribute('data-opt')];
      if (v === undefined || v === null || v === false || v === '') e.remove();
    }
    for (const e of all('[data-t]')) e.textContent = tc(e.getAttribute('data-t'));
    if (lang !== 'zh') {
      for (const e of all('[style]')) if (e.style.fontFamily) e.style.fontFamily = fontList(e.style.fontFamily);
      if (lang !== 'ja' && lang !== 'ko') root.style.fontVariantEastAsian = 'proportional-width';
    }
    for (const e of all('[data-zh],[data-en]')) {
      const v = e.getAttribute(lang === 'zh' ? 'data-zh' : 'data-en');
      if (v !== null) e.textContent = v;
    }
    for (const e of all('[data-s]')) {
      const v = d[e.getAttribute('data-s')];
      e.textContent = v === undefined || v === null || v === false ? '' : String(v);
    }
    if (!zhjako) for (const e of all('[data-title]')) e.style.fontSize = (parseFloat(e.getAttribute('data-title')) || 0) + 'px';
    for (const e of all('[data-ring]')) {
      const v = Number(d.ring[e.getAttribute('data-ring')]) || 0;
      const L = 540.4 * Math.min(100, Math.max(0, v)) / 100;
      e.setAttribute('stroke-dasharray', L.toFixed(1) + ' 540.4');
    }
    for (const e of all('[data-bar]')) {
      const v = Number(d.bar[e.getAttribute('data-bar')]) || 0;
      e.style.width = v.toFixed(1) + '%';
    }
    const box = root.querySelector('[data-qr]');
    if (box) {
      const svg = card && card.qr ? qrSvg(card.qr, style.qr) : null;
      if (svg) {
        box.appendChild(svg);
        box.style.background = style.qr.bg;
        box.style.padding = 4 * Number(svg.dataset.module) + 'px';  // the symbol's four-module quiet zone
        box.style.lineHeight = '0';
      } else {
        const opt = box.closest('[data-opt]');
        if (opt) opt.remove(); else box.remove();
      }
    }
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT, null);
    const texts = [];
    for (let n = walker.nextNode(); n; n = walker.nextNode()) if (RTL.test(n.nodeValue)) texts.push(n);
    for (const n of texts) n.nodeValue = '\u2068' + n.nodeValue + '\u2069';
    root.setAttribute('lang', lang === 'zh' ? 'zh-CN' : lang);
    root.setAttribute('dir', 'ltr');
    root.classList.add('qsl-card');
    return root;
  }
  function fit(root) {
    for (const e of root.querySelectorAll('[data-fit]')) {
      const min = parseFloat(e.getAttribute('data-fit')) || 12;
      let size = parseFloat(getComputedStyle(e).fontSize);
      if (!(size > 0)) size = 16;
      const vert = e.hasAttribute('data-fitv');
      const over = () => e.scrollWidth > e.clientWidth + 0.5 || (vert && e.scrollHeight > e.clientHeight + 0.5);
      while (over() && size > min) { size -= 1; e.style.fontSize = size + 'px'; }
      if (over()) {
        if (e.hasAttribute('data-wrap')) { e.style.whiteSpace = 'normal'; e.style.overflowWrap = 'anywhere'; }
        else { e.style.overflow = 'hidden'; e.style.whiteSpace = 'nowrap'; e.style.textOverflow = 'ellipsis'; }
      }
    }
    for (const e of root.querySelectorAll('[data-fith]')) {
      const max = parseFloat(e.getAttribute('data-fith')) || 0;
      const h = e.scrollHeight;
      if (max > 0 && h > max) { e.style.transformOrigin = '50% 0'; e.style.transform = 'scale(' + (max / h).toFixed(4) + ')'; }
    }
  }

  // ---------- QR drawing ----------
  function qrSvg(qr, opt) {
    opt = opt || {};
    if (!qr || typeof qr !== 'object') return null;
    const n = qr.size, rows = qr.rows;
    if (!Number.isInteger(n) || n < 21 || n > 177 || !Array.isArray(rows) || rows.length !== n) return null;
    for (const r of rows) if (typeof r !== 'string' || r.length !== n || !/^[01]*$/.test(r)) return null;
    const m = Math.max(3, Math.floor(231 / n)), S = n * m, h = Math.floor(n / 2);
    const svg = document.createElementNS(SVGNS, 'svg');
    svg.setAttribute('width', S);
    svg.setAttribute('height', S);
    svg.setAttribute('viewBox', '0 0 ' + S + ' ' + S);
    svg.setAttribute('aria-hidden', 'true');
    svg.setAttribute('shape-rendering', 'crispEdges');
    svg.dataset.module = String(m);
    const split = opt.split && Array.isArray(opt.split.colors) ? opt.split : null;
    const cls = (x, y) => {
      if (!split) return 0;
      if (split.kind === 'quad') return (x >= h ? 2 : 0) + (y >= h ? 1 : 0);
      if (split.kind === 'band') return Math.min(2, Math.floor(3 * y / n));
      if (split.kind === 'diag') return Math.floor((x + y + 8) / 8) % 2;
      return 0;
    };
    let fills;
    if (split) fills = split.colors;
    else if (Array.isArray(opt.fg)) {
      const g = document.createElementNS(SVGNS, 'linearGradient');
      g.setAttribute('id', 'qslqrg');
      g.setAttribute('gradientUnits', 'userSpaceOnUse');
      g.setAttribute('x1', 0); g.setAttribute('y1', 0);
      g.setAttribute('x2', opt.gdir === 'v' ? 0 : S); g.setAttribute('y2', S);
      opt.fg.slice(0, 2).forEach((c, i) => {
        const st = document.createElementNS(SVGNS, 'stop');
        st.setAttribute('offset', String(i));
        st.setAttribute('stop-color', c);
        g.appendChild(st);
      });
      const defs = document.createElementNS(SVGNS, 'defs');
      defs.appendChild(g);
      svg.appendChild(defs);
      fills = ['url(#qslqrg)'];
    } else fills = [opt.fg || '#000000'];
    const finderArea = (x, y) => (x < 7 && y < 7) || (x >= n - 7 && y < 7) || (x < 7 && y >= n - 7);
    const paths = {};
    for (let y = 0; y < n; y++) {
      let x = 0;
      while (x < n) {
        if (rows[y][x] !== '1' || finderArea(x, y)) { x++; continue; }
        const c = cls(x, y);
        let e = x + 1;
        while (e < n && rows[y][e] === '1' && !finderArea(e, y) && cls(e, y) === c) e++;
        paths[c] = (paths[c] || '') + 'M' + x * m + ' ' + y * m + 'h' + (e - x) * m + 'v' + m + 'h-' + (e - x) * m + 'z';
        x = e;
      }
    }
    for (const c of Object.keys(paths)) {
      const p = document.createElementNS(SVGNS, 'path');
      p.setAttribute('d', paths[c]);
      p.setAttribute('fill', fills[Number(c)] || fills[0]);
      svg.appendChild(p);
    }
    const r = (typeof opt.rx === 'number' ? opt.rx : 1.8) * m / 3;
    const finder = opt.finder || '#000000';
    for (const [fx, fy] of [[0, 0], [n - 7, 0], [0, n - 7]]) {
      const outer = document.createElementNS(SVGNS, 'rect');
      outer.setAttribute('x', fx * m + m / 2); outer.setAttribute('y', fy * m + m / 2);
      outer.setAttribute('width', 6 * m); outer.setAttribute('height', 6 * m);
      outer.setAttribute('rx', r.toFixed(2));
      outer.setAttribute('fill', 'none'); outer.setAttribute('stroke', finder); outer.setAttribute('stroke-width', m);
      const inner = document.createElementNS(SVGNS, 'rect');
      inner.setAttribute('x', fx * m + 2 * m); inner.setAttribute('y', fy * m + 2 * m);
      inner.setAttribute('width', 3 * m); inner.setAttribute('height', 3 * m);
      inner.setAttribute('rx', (0.6 * r).toFixed(2));
      inner.setAttribute('fill', finder);
      svg.append(outer, inner);
    }
    return svg;
  }

  // ---------- fonts ----------
  function parseRanges(text) {
    const out = [];
    for (const part of String(text || '').split(',')) {
      const m = /^\s*U\+([0-9A-Fa-f]+)(?:-([0-9A-Fa-f]+))?\s*$/.exec(part);
      if (m) out.push([parseInt(m[1], 16), parseInt(m[2] || m[1], 16)]);
    }
    return out;
  }
  const faceRange = (face) => face.range || face.unicodeRange || face.ranges || '';
  const faceData = (face) => face.data || face.b64 || '';
  function needFaces(id, text) {
    const b = window.QSL_FONTDATA[id];
    if (!b || !Array.isArray(b.faces)) return [];
    if (!b.sliced) return b.faces.map((f, i) => i);
    const need = new Set([0]);
    if (text) {
      let map = fontState.maps[id];
      if (!map) {
        map = [];
        b.faces.forEach((f, i) => { if (i > 0) for (const r of parseRanges(faceRange(f))) map.push([r[0], r[1], i]); });
        map.sort((a, c) => a[0] - c[0]);
        fontState.maps[id] = map;
      }
      for (const ch of new Set(Array.from(text))) {
        const cp = ch.codePointAt(0);
        if (cp < 0x80) continue;
        let lo = 0, hi = map.length - 1;
        while (lo <= hi) {
          const mid = (lo + hi) >> 1;
          if (map[mid][1] < cp) lo = mid + 1;
          else if (map[mid][0] > cp) hi = mid - 1;
          else { need.add(map[mid][2]); break; }
        }
      }
    }
    return Array.from(need).sort((a, c) => a - c);
  }
  function b64bytes(s) {
    const bin = atob(s);
    const out = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out.buffer;
  }
  function registerFaces(id, list) {
    const b = window.QSL_FONTDATA[id];
    const jobs = [];
    for (const i of list) {
      const key = id + '/' + i;
      if (!fontState.faces[key]) {
        const f = b.faces[i];
        const desc = { weight: String(f.weight || '400'), style: f.style || 'normal' };
        if (b.sliced && faceRange(f)) desc.unicodeRange = faceRange(f);
        fontState.faces[key] = Promise.resolve().then(() => {
          const face = new FontFace(b.family, b64bytes(faceData(f)), desc);
          document.fonts.add(face);
          return face.load();
        }).catch((e) => { delete fontState.faces[key]; throw e; });
      }
      jobs.push(fontState.faces[key]);
    }
    return Promise.all(jobs);
  }
  function loadFont(id) {
    if (!fontState.bundles[id]) {
      fontState.bundles[id] = new Promise((resolve, reject) => {
        if (window.QSL_FONTDATA[id]) { resolve(); return; }
        const s = document.createElement('script');
        s.src = 'qsl/fonts/' + id + '.js';
        s.onload = () => (window.QSL_FONTDATA[id] ? resolve() : reject(new Error('font bundle ' + id + ' is empty')));
        s.onerror = () => reject(new Error('font bundle ' + id + ' did not load'));
        document.head.appendChild(s);
      }).then(() => registerFaces(id, needFaces(id, ''))).catch((e) => { delete fontState.bundles[id]; throw e; });
    }
    return fontState.bundles[id];
  }
  function loadText(bundles, text) {
    return Promise.all(bundles.filter((id) => window.QSL_FONTDATA[id]).map((id) => registerFaces(id, needFaces(id, text))));
  }
  function fontCss(bundles, text) {
    let css = '';
    for (const id of bundles) {
      const b = window.QSL_FONTDATA[id];
      if (!b) continue;
      for (const i of needFaces(id, text)) {
        const f = b.faces[i];
        const fmt = f.format === 'woff2' ? 'woff2' : 'ttf';
        css += "@font-face{font-family:'" + b.family + "';src:url(data:font/" + fmt + ';base64,' + faceData(f) +
          ") format('" + (fmt === 'woff2' ? 'woff2' : 'truetype') + "');font-weight:" + (f.weight || '400') +
          ';font-style:' + (f.style || 'normal') + (b.sliced && faceRange(f) ? ';unicode-range:' + faceRange(f) : '') + '}';
      }
    }
    return css;
  }

  // ---------- rasterising ----------
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  function imageLoaded(img) {
    if (img.complete && img.naturalWidth) return Promise.resolve();
    return new Promise((resolve, reject) => {
      img.addEventListener('load', resolve, { once: true });
      img.addEventListener('error', () => reject(new Error('image did not load')), { once: true });
    });
  }
  async function rasterize(root, style) {
    const clone = root.cloneNode(true);
    const live = Array.from(root.querySelectorAll('img')), copies = Array.from(clone.querySelectorAll('img'));
    const urls = {};
    for (let i = 0; i < live.length; i++) {
      const src = live[i].currentSrc || live[i].src;
      if (!urls[src]) {
        await imageLoaded(live[i]);
        const c = document.createElement('canvas');
        c.width = live[i].naturalWidth;
        c.height = live[i].naturalHeight;
        c.getContext('2d').drawImage(live[i], 0, 0);
        urls[src] = c.toDataURL('image/png');
      }
      copies[i].setAttribute('src', urls[src]);
    }
    const xhtml = new XMLSerializer().serializeToString(clone);
    const svg = '<svg xmlns="' + SVGNS + '" width="' + W + '" height="' + H + '"><style><![CDATA[' +
      fontCss(style.fonts, root.textContent) + ']]></style><foreignObject x="0" y="0" width="' + W + '" height="' + H + '">' +
      xhtml + '</foreignObject></svg>';
    const img = new Image();
    img.src = 'data:image/svg+xml;charset=utf-8,' + encodeURIComponent(svg);
    await img.decode();
    await sleep(300);  // the engine may still be laying out the embedded fonts after decode
    const canvas = document.createElement('canvas');
    canvas.width = W;
    canvas.height = H;
    canvas.getContext('2d').drawImage(img, 0, 0, W, H);
    return canvas.toDataURL('image/png');
  }
  async function save() {
    if (Q.saving || !Q.card || !Q.cardRoot) return;
    Q.saving = true;
    $('qsl-save').disabled = true;
    status(tr('正在生成图片…'));
    try {
      const png = await rasterize(Q.cardRoot, STYLES[Q.curStyle]);
      post({ action: 'qsl_save', png });
    } catch (e) {
      Q.saving = false;
      $('qsl-save').disabled = false;
      status(tr('图片生成失败'), true);
    }
  }
  function onSaved(m) {
    Q.saving = false;
    $('qsl-save').disabled = false;
    if (m.ok === true) {
      if (Q.card) {
        Q.card.no = (Number.isInteger(Q.card.no) ? Q.card.no : 1) + 1;
        const d = cards.slotData(Q.card, cardLang());
        // Every slot that carries the number: the next save makes the next card.
        if (Q.cardRoot) for (const e of Q.cardRoot.querySelectorAll('[data-s="no"],[data-s="no2"],[data-s="nonum"],[data-s="gfline"]')) e.textContent = d[e.getAttribute('data-s')];
      }
      status(tr('已保存'));
    } else if (m.err === 'cancel') status('');
    else status(tr('保存失败'), true);
  }

  // ---------- wiring ----------
  function onMessage(e) {
    const m = e.data;
    if (!m || typeof m !== 'object' || Array.isArray(m)) return;
    if (m.type === 'state') onState(m);
    else if (m.type === 'qsl_profile') onProfile(m);
    else if (m.type === 'qsl_field') onField(m);
    else if (m.type === 'qsl_card') return onCard(m);
    else if (m.type === 'qsl_saved') onSaved(m);
    return undefined;
  }
  function wire() {
    for (const f of FIELDS) {
      const input = $('qsl-' + f);
      input.addEventListener('input', () => updateCounter(f));
      input.addEventListener('change', () => post({ action: 'qsl_field', field: f, value: input.value }));
      input.addEventListener('keydown', (e) => { if (e.key === 'Enter') input.blur(); });
    }
    $('qsl-qr').addEventListener('click', () => post({ action: 'qsl_qr', on: !(Q.profile && Q.profile.qr === true) }));
    $('qsl-style').addEventListener('change', () => post({ action: 'qsl_style', id: $('qsl-style').value }));
    $('qsl-lang').addEventListener('change', () => post({ action: 'qsl_lang', id: $('qsl-lang').value }));
    $('m-qsl').addEventListener('click', openPreview);
    $('qsl-close').addEventListener('click', closePreview);
    $('qsl-save').addEventListener('click', save);
    window.addEventListener('keydown', (e) => { if (e.key === 'Escape' && overlayOpen()) closePreview(); });
    window.addEventListener('resize', () => { if (overlayOpen()) layoutFrame(); });
  }
  wire();
  if (bridge) bridge.addEventListener('message', onMessage);
  post({ action: 'qsl_profile' });
  // For the tests: the module's state and its steps.
  window.qslPage = { state: Q, qrSvg, build, fit, render, rasterize, loadFont, needFaces, fontCss, onMessage };
})();
