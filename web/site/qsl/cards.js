// QSL card styles and slot texts: the eleven fixed layouts (QSL_STYLES) and slotData, which turns
// a ready "qsl_card" message and the profile in it into the texts of every slot. The templates
// hold no reception data and no listener text; qsl.js fills them as text content only.
'use strict';
(function () {
  // Marks a dictionary key that is translated later, into the card language (the checker reads it).
  const T = (s) => s;
  const ISO = ['\u2068', '\u2069'];
  // The build's setting (qsl/maker.js); none: the company name stands alone.
  const MAKER_WEB = typeof window.qslMakerWeb === 'string' ? window.qslMakerWeb : '';

  // Metre band, lowest kHz, highest kHz (the broadcast short-wave bands).
  const SW_BANDS = [[120, 2300, 2495], [90, 3200, 3400], [75, 3900, 4000], [60, 4750, 5060], [49, 5900, 6200],
    [41, 7200, 7450], [31, 9400, 9900], [25, 11600, 12100], [22, 13570, 13870], [19, 15100, 15800],
    [16, 17480, 17900], [15, 18900, 19020], [13, 21450, 21850], [11, 25670, 26100]];
  // Solar term, month 0 to 11, constant C of the day formula for the 21st century.
  const TERMS = [['小寒', 0, 5.4055], ['大寒', 0, 20.12], ['立春', 1, 3.87], ['雨水', 1, 18.73], ['惊蛰', 2, 5.63],
    ['春分', 2, 20.646], ['清明', 3, 4.81], ['谷雨', 3, 20.1], ['立夏', 4, 5.52], ['小满', 4, 21.04], ['芒种', 5, 5.678],
    ['夏至', 5, 21.37], ['小暑', 6, 7.108], ['大暑', 6, 22.83], ['立秋', 7, 7.5], ['处暑', 7, 23.13], ['白露', 8, 7.646],
    ['秋分', 8, 23.042], ['寒露', 9, 8.318], ['霜降', 9, 23.438], ['立冬', 10, 7.438], ['小雪', 10, 22.36],
    ['大雪', 11, 7.18], ['冬至', 11, 21.94]];
  const MONTHS = ['JAN', 'FEB', 'MAR', 'APR', 'MAY', 'JUN', 'JUL', 'AUG', 'SEP', 'OCT', 'NOV', 'DEC'];
  const BW = ['4.5', '5', '9', '10', '18', '20'];
  const QAM = ['4-QAM', '16-QAM', '64-QAM', '64-QAM', '64-QAM'];

  // The card language: the profile's effective one, else the interface language, else Chinese.
  function cardLang(profile) {
    if (profile && typeof profile.card_lang === 'string' && profile.card_lang) return profile.card_lang;
    return (window.i18n && window.i18n.lang) || 'zh';
  }
  function trIn(key, lang) { return window.i18n ? window.i18n.trIn(key, lang) : key; }

  function joinDot(parts, sep) {
    const p = parts.filter((x) => typeof x === 'string' && x !== '');
    if (!p.length) return '';
    if (p.length === 1) return p[0];
    return p.map((x) => ISO[0] + x + ISO[1]).join(sep === undefined ? ' · ' : sep);
  }
  function monogram(label) {
    const t = String(label || '').trim();
    if (!t) return '·';
    const han = t.match(/[\u3400-\u9fff]/g);
    if (han) return han.slice(0, 2).join('');
    const words = t.split(/[^A-Za-z0-9]+/).filter(Boolean);
    if (words.length >= 2) return words.slice(0, 3).map((w) => w[0]).join('').toUpperCase();
    if (words.length === 1) return words[0].slice(0, 3).toUpperCase();
    return Array.from(t).slice(0, 2).join('');
  }
  function swBand(mode, khz) {
    if (mode !== 'drm30') return null;
    const b = SW_BANDS.find((r) => khz >= r[1] && khz <= r[2]);
    return b ? b[0] : null;
  }
  function bandName(mode, khz, tc) {
    if (mode !== 'drm30') return '';
    if (khz >= 148.5 && khz <= 283.5) return tc(T('长波'));
    if (khz >= 520 && khz <= 1710) return tc(T('中波'));
    const m = swBand(mode, khz);
    return m === null ? '' : tc(T('%d 米波段')).replace('%d', String(m));
  }
  function freqParts(mode, khz) {
    if (mode === 'drm+') return [(khz / 1000).toFixed(2), 'MHz'];
    const s = String(Math.round(khz));
    return [s.length > 4 ? s.slice(0, -3) + ' ' + s.slice(-3) : s, 'kHz'];
  }
  function cnNum(n) {
    const DIG = '零一二三四五六七八九', UNIT = ['', '十', '百', '千'];
    n = Math.floor(n);
    if (!(n >= 0 && n <= 9999)) return String(n);
    if (n < 10) return DIG[n];
    const s = String(n);
    let out = '', zero = false;
    for (let i = 0; i < s.length; i++) {
      const d = Number(s[i]), pos = s.length - 1 - i;
      if (d === 0) { if (out) zero = true; continue; }
      if (zero) { out += '零'; zero = false; }
      if (!(d === 1 && pos === 1 && out === '')) out += DIG[d];
      out += UNIT[pos];
    }
    return out;
  }
  function termDay(year, i) {
    const Y = ((year % 100) + 100) % 100;
    const L = i < 4 ? Y - 1 : Y;
    return Math.floor(Y * 0.2422 + TERMS[i][2]) - Math.floor(L / 4);
  }
  // month 0 to 11
  function solarTerm(year, month, day) {
    let found = '冬至';
    for (let i = 0; i < TERMS.length; i++) {
      const m = TERMS[i][1];
      if (m < month || (m === month && termDay(year, i) <= day)) found = TERMS[i][0];
    }
    return found;
  }
  function ganzhiYear(year, month, day) {
    if (month === 0 || (month === 1 && day < termDay(year, 2))) year -= 1;
    const mod = (a, b) => ((a % b) + b) % b;
    return '甲乙丙丁戊己庚辛壬癸'[mod(year - 4, 10)] + '子丑寅卯辰巳午未申酉戌亥'[mod(year - 4, 12)];
  }

  const p2 = (n) => String(n).padStart(2, '0');
  const num = (v) => typeof v === 'number' && Number.isFinite(v);
  const clamp = (v, a, b) => Math.min(b, Math.max(a, v));
  const literal = (s, key, value) => s.split(key).join(value);  // never a pattern: "$" stays as typed

  function slotData(card, langArg) {
    const c = card || {};
    const prof = c.profile && typeof c.profile === 'object' ? c.profile : {};
    const f = prof.fields && typeof prof.fields === 'object' ? prof.fields : {};
    const lang = langArg || cardLang(prof);
    const zh = lang === 'zh';
    const tc = (k) => trIn(k, lang);
    const tcd = (k) => { const v = tc(k); return v === '-' ? '' : v; };
    const str = (v) => (typeof v === 'string' ? v : '');
    const mode = c.mode === 'drm+' ? 'drm+' : 'drm30';
    const khz = num(c.khz) ? c.khz : 0;
    // The station's label as the page shows it: its control characters as escapes, not boxes.
    const shown = (v) => (typeof window.mivoPrintable === 'function' ? window.mivoPrintable(v) : v);
    const label = shown(str(c.label)), codec = str(c.codec);
    const d = {};

    d.kicker = zh ? 'RECEPTION REPORT' : 'DRM RECEPTION';
    d.title = tc(T('收听报告'));
    const no = num(c.no) ? Math.floor(c.no) : 1;
    d.nonum = String(no).padStart(4, '0');
    d.no = 'No. ' + d.nonum;
    d.no2 = 'No.' + d.nonum;
    d.mono = monogram(label);
    d.label = label;
    d.labelx = label + '!';

    const fp = freqParts(mode, khz);
    d.freq = fp[0];
    d.unit = fp[1];
    d.freqc = fp[0].replace(/ /g, '');
    d.freqfull = fp[0] + ' ' + fp[1];
    if (mode === 'drm+') {
      const parts = (khz / 1000).toFixed(2).split('.');
      d.freqhi = parts[0];
      d.freqlo = '.' + parts[1];
    } else {
      const k = Math.round(khz);
      d.freqhi = k >= 1000 ? String(Math.floor(k / 1000)) : '';
      d.freqlo = k >= 1000 ? String(k % 1000).padStart(3, '0') : String(k);
    }
    const metres = swBand(mode, khz);
    d.band = bandName(mode, khz, tc);
    d.bandm = metres !== null ? metres + ' m' : d.band;
    d.freqlabel = tc(T('收听频率')) + (d.band ? ' · ' + d.band : '');
    d.freqband = d.freqfull + (d.bandm ? ' · ' + d.bandm : '');
    d.freqbandp = d.freqfull + (d.bandm ? ' (' + d.bandm + ')' : '');
    d.bandcy = / m$/.test(d.bandm) ? d.bandm + ' BAND' : d.bandm;

    d.modename = mode === 'drm+' ? 'DRM+' : 'DRM30';
    const bw = mode === 'drm+' ? '100 kHz' : (Number.isInteger(c.so) && c.so >= 0 && c.so <= 5 ? BW[c.so] + ' kHz' : '');
    const qam = Number.isInteger(c.qam) && c.qam >= 0 && c.qam <= 4 ? QAM[c.qam] : '';
    d.qamname = qam || '—';
    const letter = Number.isInteger(c.rob) && c.rob >= 0 && c.rob <= 4 ? 'ABCDE'[c.rob] : '';
    const robText = letter ? tc(T('鲁棒模式')) + ' ' + letter : '';
    d.modeline = [d.modename, robText, bw, qam].filter(Boolean).join(' · ');
    d.modeshort = joinDot([d.modename, letter, bw, qam]);
    d.modeab = joinDot([d.modename, letter]);
    d.modebw = joinDot([d.modename, letter, bw]);
    d.modebwonly = joinDot([d.modename, bw]);
    d.robline = joinDot([robText, bw]);
    d.robfull = joinDot([robText, bw, qam]);
    d.robgf = joinDot([d.modename, letter ? '鲁棒 ' + letter : '']);
    const bwNum = bw.replace(' kHz', '');
    d.spanlo = bw ? '−' + bwNum + ' kHz' : '';
    d.spanhi = bw ? '+' + bwNum + ' kHz' : '';

    const t0 = Number.isInteger(c.utc_start) ? c.utc_start : 0;
    const t1 = Number.isInteger(c.utc_end) ? Math.max(c.utc_end, t0) : t0;
    const s = new Date(t0 * 1000), e = new Date(t1 * 1000);
    const ymd = (x) => x.getUTCFullYear() + '-' + p2(x.getUTCMonth() + 1) + '-' + p2(x.getUTCDate());
    const hm = (x) => p2(x.getUTCHours()) + ':' + p2(x.getUTCMinutes());
    const lhm = (x) => p2(x.getHours()) + ':' + p2(x.getMinutes());
    const plus = ymd(s) !== ymd(e) ? ' (+1)' : '';
    d.date = ymd(s);
    d.time = hm(s) + ' – ' + hm(e) + plus;
    d.timec = hm(s) + '–' + hm(e) + plus;
    d.timeutc = hm(s) + '-' + hm(e) + ' UTC' + plus;
    d.startutc = hm(s) + ' UTC';
    d.year = String(s.getUTCFullYear());
    d.postday = p2(s.getUTCDate()) + ' ' + MONTHS[s.getUTCMonth()];
    const off = -s.getTimezoneOffset();
    const offText = 'UTC' + (off < 0 ? '-' : '+') + Math.floor(Math.abs(off) / 60) +
      (Math.abs(off) % 60 ? ':' + p2(Math.abs(off) % 60) : '');
    d.locallabel = tc(T('本地时间（%s）')).replace('%s', offText);
    const localDay = (x) => x.getFullYear() * 10000 + x.getMonth() * 100 + x.getDate();
    d.localtime = lhm(s) + ' – ' + lhm(e) + (localDay(s) !== localDay(e) ? ' (+1)' : '');
    const minutes = Math.max(1, Math.floor(t1 / 60) - Math.floor(t0 / 60));
    d.duration = tc(T('%d 分钟')).replace('%d', String(minutes));
    d.durnum = String(minutes);
    d.durunit = tc(T('卡·分钟'));
    d.durtotal = tc(T('共 %d 分钟')).replace('%d', String(minutes));
    d.dateline = d.date + ' · ' + d.timec + ' UTC · ' + d.duration;
    d.datefoot = d.date + ' · UTC';

    const amode = Number.isInteger(c.amode) ? c.amode : -1;
    const stereo = amode === 0 ? tc(T('单声道')) : amode > 0 ? tc(T('立体声')) : '';
    const abr = num(c.abr) ? c.abr : -1;
    d.codec = codec || '—';
    d.codecline = codec ? joinDot([codec, stereo]) : '—';
    d.codecsp = codec ? joinDot([codec, stereo], ' ') : '—';
    d.bitrate = abr > 0 ? abr.toFixed(1) + ' kbit/s' : '—';
    const kb = abr > 0 ? (Math.abs(abr - Math.round(abr)) < 0.05 ? String(Math.round(abr)) : abr.toFixed(1)) + ' kbit/s' : '';
    d.audioline = codec ? joinDot([codec, stereo, abr > 0 ? d.bitrate : '']) : '—';
    d.audiosp = codec ? joinDot([codec, stereo, kb], ' ') : '—';
    d.stereokb = joinDot([stereo, kb]) || '—';
    d.modeaudio = joinDot([d.modeline, [codec, stereo].filter(Boolean).join(' ')]);
    d.cyberline = joinDot([d.modename, letter ? 'MODE ' + letter : '', bw, qam,
      codec ? codec + (amode === 0 ? ' MONO' : amode > 0 ? ' STEREO' : '') : ''], ' // ').toUpperCase();

    const dec = num(c.decode) ? c.decode : null;
    d.decode = dec === null ? '—' : dec >= 99.95 ? '100%' : dec.toFixed(1) + '%';
    const mer = num(c.mer) ? c.mer : null, snr = num(c.snr) ? c.snr : null;
    d.mer = mer === null ? '—' : mer.toFixed(1);
    d.snr = snr === null ? '—' : snr.toFixed(1);
    d.merdb = mer === null ? '—' : d.mer + ' dB';
    d.snrdb = snr === null ? '—' : d.snr + ' dB';
    d.merdbc = mer === null ? '—' : d.mer + 'dB';
    d.snrdbc = snr === null ? '—' : d.snr + 'dB';
    d.signalline = 'MER ' + d.merdb + ' · SNR ' + d.snrdb;
    d.ring = { decode: dec === null ? 0 : dec };
    d.bar = { decode: dec === null ? 0 : clamp(dec, 0, 100), mer: mer === null ? 0 : clamp(mer / 30 * 100, 0, 100),
      snr: snr === null ? 0 : clamp(snr / 30 * 100, 0, 100) };

    for (const k of ['call', 'name', 'qth', 'ant', 'rx']) d[k] = str(f[k]);
    d.who1 = d.call || d.name;
    d.who2 = d.call ? d.name : '';
    d.dotname = d.call && d.name ? '· ' + d.name : '';
    d.callname = joinDot([d.call, d.name]);
    d.qthant = joinDot([d.qth, d.ant]);
    d.rxline3 = joinDot([d.qth, d.ant, d.rx]);
    d.qthslash = joinDot([d.qth, d.ant], ' // ');
    d.rxdur = joinDot([d.rx, d.duration], ' // ');
    d.rows = !!(d.qth || d.ant || d.rx);
    d.listener = !!(d.who1 || d.rows);
    d.noListener = !d.listener;
    d.qr = !!(c.qr && typeof c.qr === 'object' && Array.isArray(c.qr.rows) && c.qr.rows.length);
    d.listenerbox = d.listener || d.qr;
    d.signdate = joinDot([tc(T('卡·收听者')), d.date]);
    d.company = tc(T('岚蔚科技有限公司'));
    d.companyweb = MAKER_WEB ? d.company + ' · ' + MAKER_WEB : d.company;
    d.footer = 'Velmora Receiver Free · ' + d.companyweb;
    d.postring = 'VELMORA RECEIVER FREE ★ DRM ★ ' +
      (/^[A-Za-z0-9 ,.'-]{1,14}$/.test(d.qth) ? d.qth.toUpperCase() + ' ★' : 'QSL ★');

    const dateText = zh ? s.getUTCFullYear() + ' 年 ' + (s.getUTCMonth() + 1) + ' 月 ' + s.getUTCDate() + ' 日' : d.date;
    let cert = d.qth ? tc(T('证书·时间地点')) : tc(T('证书·时间'));
    cert = literal(cert, '{date}', dateText);
    cert = literal(cert, '{time}', d.time);
    d.cert1 = literal(cert, '{qth}', d.qth);
    const equip = d.rx && d.ant ? d.rx + tc(T('证书·和')) + d.ant : d.rx || d.ant;
    d.certpre = equip ? literal(tcd(T('证书·前·设备')), '{equip}', equip) : tcd(T('证书·前'));
    d.certpost = tcd(T('证书·后'));
    d.certwho = d.callname;
    d.achieve = tc(T('成就解锁：DRM 收听 %d 分钟')).replace('%d', String(minutes));

    d.gfline = ganzhiYear(s.getFullYear(), s.getMonth(), s.getDate()) + '年 · ' +
      solarTerm(s.getFullYear(), s.getMonth(), s.getDate()) + ' · 第' + cnNum(no) + '号';
    d.gfband = metres !== null ? cnNum(metres) + '米波段' : d.band;
    d.gfdur = cnNum(minutes) + '分钟';
    d.gflocal = off === 480 ? '北京时' : '当地时';
    d.gfbig = d.name || d.call;
    d.gfwho = joinDot([d.name ? d.call : '', d.qth ? '记于' + d.qth : '']);
    return d;
  }

  // ---------- the layouts ----------
  const ROOT = 'width:1080px;height:1920px;box-sizing:border-box;overflow:hidden;position:relative;';
  const LOGO = (css) => '<img src="velmora-mark.png" alt="" style="' + css + '">';
  const SANS = "'QSL Sans SC','Noto Sans SC',sans-serif";
  const SERIF = "'QSL Serif SC','Noto Serif SC',serif";
  const one = 'white-space:nowrap;overflow:hidden;';
  // The listener block shared by the plainer layouts: rows of key and value, and the QR box.
  function listener(css, keyCss, valCss, qrCss) {
    const row = (key, slot) => '<div data-opt="' + slot + '" style="display:flex;gap:24px;align-items:baseline">' +
      '<span data-t="' + key + '" style="' + keyCss + '"></span>' +
      '<span data-s="' + slot + '" data-fit="22" style="' + one + 'flex:1;min-width:0;' + valCss + '"></span></div>';
    return '<div data-opt="listenerbox" style="display:flex;gap:40px;align-items:center;' + css + '">' +
      '<div data-opt="listener" style="flex:1;min-width:0;display:flex;flex-direction:column;gap:14px">' +
      row(T('呼号'), 'call') + row(T('姓名'), 'name') + row(T('接收地点'), 'qth') + row(T('天线'), 'ant') + row(T('接收机'), 'rx') + '</div>' +
      '<div data-opt="qr" style="display:flex;flex-direction:column;align-items:center;gap:10px">' +
      '<div data-qr style="padding:18px;' + qrCss + '"></div>' +
      '<div data-t="扫码读取收听数据" style="font-size:22px;opacity:.75"></div></div></div>';
  }
  // A labelled figure: the fixed key above its slot.
  const cell = (key, slot, keyCss, fit) => '<div><div data-t="' + key + '" style="' + keyCss + '"></div><div data-s="' + slot + '"' +
    (fit ? ' data-fit="' + fit + '" style="' + one + '"' : '') + '></div></div>';
  const STYLE_DEFS = {};

  STYLE_DEFS.night = {
    name: T('夜幕'), fonts: ['sora', 'spacemono', 'cjksans'],
    qr: { fg: ['#0A5C38', '#0A4F66'], finder: '#0B3D2A', bg: '#E6F6EE' },
    html: '<div style="' + ROOT + "padding:90px 84px;background:linear-gradient(160deg,#0D1E17 0%,#0B1512 55%,#06100D 100%);color:#F3F6F3;font-family:'Sora'," + SANS + '">' +
      '<div style="display:flex;align-items:center;gap:22px">' + LOGO('width:72px;height:72px') +
      '<div style="flex:1"><div style="font-size:26px;letter-spacing:6px;color:#37D98A" data-s="kicker"></div>' +
      '<div style="font-size:30px;font-weight:600" data-s="title"></div></div>' +
      "<div data-s=\"no\" style=\"font-family:'Space Mono',monospace;font-size:30px;color:#CBB07A\"></div></div>" +
      '<div data-t="你收听到了" style="margin-top:120px;font-size:34px;color:#B9C4BE"></div>' +
      '<div data-s="label" data-fit="44" style="' + one + 'margin-top:18px;font-size:96px;font-weight:700;line-height:1.2"></div>' +
      "<div style=\"margin-top:60px;display:flex;align-items:baseline;gap:22px;font-family:'Space Mono',monospace\">" +
      '<span data-s="freq" style="font-size:170px;font-weight:700;color:#37D98A;letter-spacing:-4px"></span>' +
      '<span data-s="unit" style="font-size:52px;color:#B9C4BE"></span></div>' +
      '<div data-s="freqlabel" data-fit="20" style="' + one + 'font-size:32px;color:#B9C4BE"></div>' +
      '<div style="margin-top:64px;display:grid;grid-template-columns:1fr 1fr;gap:28px 40px;font-size:30px">' +
      cell(T('卡·模式'), 'modeshort', 'color:#8C978F;font-size:24px', 18) + cell(T('卡·音频'), 'audioline', 'color:#8C978F;font-size:24px', 18) +
      '<div><div data-t="日期（UTC）" style="color:#8C978F;font-size:24px"></div><div data-s="date" style="' + one + "font-family:'Space Mono',monospace\"></div></div>" +
      '<div><div data-t="时间（UTC）" style="color:#8C978F;font-size:24px"></div><div data-s="time" style="' + one + "font-family:'Space Mono',monospace\"></div></div></div>" +
      '<div style="margin-top:56px;display:flex;flex-direction:column;gap:18px;font-size:26px">' +
      '<div style="display:flex;align-items:center;gap:20px"><span style="width:190px" data-t="平均 MER"></span><div style="flex:1;height:14px;background:#1B2420;border-radius:7px"><div data-bar="mer" style="height:14px;border-radius:7px;background:#37D98A"></div></div><span data-s="merdb" style="width:150px;text-align:right"></span></div>' +
      '<div style="display:flex;align-items:center;gap:20px"><span style="width:190px" data-t="平均 SNR"></span><div style="flex:1;height:14px;background:#1B2420;border-radius:7px"><div data-bar="snr" style="height:14px;border-radius:7px;background:#CBB07A"></div></div><span data-s="snrdb" style="width:150px;text-align:right"></span></div></div>' +
      listener('margin-top:70px;padding:36px;border-radius:28px;background:#141B18;font-size:30px', 'width:170px;color:#8C978F;font-size:24px', '', 'border-radius:20px;background:#E6F6EE') +
      '<div data-s="footer" data-fit="14" style="' + one + 'position:absolute;left:84px;right:84px;bottom:60px;font-size:22px;color:#8C978F;text-align:center"></div></div>'
  };

  STYLE_DEFS.airmail = {
    name: T('航空邮简'), fonts: ['cormorant', 'courierprime', 'cjkserif'],
    qr: { split: { kind: 'diag', colors: ['#A52A22', '#1F3B73'] }, finder: '#1F3B73', rx: 0, bg: '#FFFDF7' },
    html: '<div style="' + ROOT + "padding:34px;background:repeating-linear-gradient(135deg,#A52A22 0 40px,#FFFDF7 40px 70px,#1F3B73 70px 110px,#FFFDF7 110px 140px);color:#1F2A44;font-family:'Cormorant Garamond'," + SERIF + '">' +
      '<div style="height:100%;box-sizing:border-box;padding:70px 66px;background:#FFFDF7;position:relative">' +
      '<div style="display:flex;justify-content:space-between;align-items:flex-start">' +
      '<div><div style="font-size:64px;font-style:italic;font-weight:600;color:#A52A22"><span data-zh="航空" data-en="Par Avion">Par Avion</span></div>' +
      "<div data-s=\"kicker\" style=\"font-family:'Courier Prime',monospace;font-size:26px;letter-spacing:4px\"></div></div>" +
      '<div style="width:250px;height:250px;border:5px solid #1F3B73;border-radius:50%;display:flex;flex-direction:column;align-items:center;justify-content:center;transform:rotate(-12deg);color:#1F3B73">' +
      "<div data-s=\"postday\" style=\"font-family:'Courier Prime',monospace;font-size:40px;font-weight:700\"></div>" +
      "<div data-s=\"year\" style=\"font-family:'Courier Prime',monospace;font-size:34px\"></div><div style=\"font-size:24px\">DRM</div></div></div>" +
      '<div data-s="postring" data-fit="14" style="' + one + "margin-top:20px;font-family:'Courier Prime',monospace;font-size:24px;color:#A52A22\"></div>" +
      '<div style="margin-top:80px;font-size:36px"><span data-t="致"></span></div>' +
      '<div data-s="label" data-fit="40" style="' + one + 'font-size:104px;font-weight:700;line-height:1.15"></div>' +
      "<div data-s=\"freqbandp\" data-fit=\"22\" style=\"" + one + "margin-top:20px;font-family:'Courier Prime',monospace;font-size:48px;color:#A52A22\"></div>" +
      '<div data-t="本人于下列时间收听到贵台的 DRM 数字广播，特此报告。" style="margin-top:50px;font-size:38px;font-style:italic;line-height:1.4"></div>' +
      "<div style=\"margin-top:44px;font-family:'Courier Prime',monospace;font-size:32px;line-height:1.7;border-top:2px dashed #1F3B73;border-bottom:2px dashed #1F3B73;padding:26px 0\">" +
      '<div data-s="dateline" data-fit="18" style="' + one + '"></div><div data-s="modeline" data-fit="18" style="' + one + '"></div>' +
      '<div data-s="audioline" data-fit="18" style="' + one + '"></div><div data-s="signalline" data-fit="18" style="' + one + '"></div></div>' +
      listener("margin-top:50px;font-family:'Courier Prime',monospace;font-size:30px", 'width:170px;color:#A52A22;font-size:24px', '', 'background:#FFFDF7;border:3px solid #1F3B73') +
      '<div style="position:absolute;left:66px;right:66px;bottom:56px;display:flex;align-items:center;gap:18px">' + LOGO('width:56px;height:56px') +
      "<div data-s=\"footer\" data-fit=\"14\" style=\"" + one + "flex:1;font-family:'Courier Prime',monospace;font-size:22px\"></div>" +
      "<div data-s=\"no\" style=\"font-family:'Courier Prime',monospace;font-size:26px;color:#A52A22\"></div></div></div></div>"
  };

  STYLE_DEFS.certificate = {
    name: T('证书'), fonts: ['cormorant', 'cjkserif'],
    qr: { fg: '#1E4D3A', finder: '#8A6D2E', rx: 1.5, bg: '#FBF8F0' },
    html: '<div style="' + ROOT + "padding:50px;background:#FBF8F0;color:#2B2A26;font-family:'Cormorant Garamond'," + SERIF + ';text-align:center">' +
      '<div style="height:100%;box-sizing:border-box;border:6px double #8A6D2E;padding:90px 80px;position:relative">' +
      LOGO('width:110px;height:110px') +
      '<div data-t="收听证书" data-title="72" style="margin-top:30px;font-size:92px;font-weight:700;color:#1E4D3A;letter-spacing:4px"></div>' +
      '<div data-s="no" style="font-size:30px;color:#8A6D2E;margin-top:10px"></div>' +
      '<div data-t="兹证明" style="margin-top:90px;font-size:40px;font-style:italic"></div>' +
      '<div data-s="certwho" data-fit="30" style="' + one + 'margin-top:20px;font-size:70px;font-weight:700"></div>' +
      '<div data-opt="noListener" style="margin-top:20px;height:70px;border-bottom:2px solid #8A6D2E;margin-left:160px;margin-right:160px"></div>' +
      '<div style="height:440px"><div data-fith="440"><div data-s="certpre" style="margin-top:40px;font-size:38px;line-height:1.4"></div>' +
      '<div data-s="label" data-fit="40" style="' + one + 'margin-top:20px;font-size:96px;font-weight:700;color:#1E4D3A"></div>' +
      '<div data-s="certpost" style="margin-top:14px;font-size:38px"></div>' +
      '<div data-s="cert1" data-fit="22" data-wrap data-fitv style="margin-top:40px;font-size:36px;line-height:1.4;height:110px;overflow:hidden"></div></div></div>' +
      '<div style="margin-top:16px;font-size:30px;line-height:1.5"><div data-s="freqband" style="' + one + '"></div><div data-s="modeshort" data-fit="18" style="' + one + '"></div><div data-s="signalline" style="' + one + '"></div></div>' +
      '<div data-opt="qr" style="position:absolute;left:80px;bottom:100px"><div data-qr style="padding:14px;border:2px solid #8A6D2E"></div></div>' +
      '<div style="position:absolute;right:80px;bottom:150px;width:420px"><div data-s="signdate" style="font-size:30px;border-top:2px solid #2B2A26;padding-top:12px"></div></div>' +
      '<div data-s="footer" data-fit="14" style="' + one + 'position:absolute;left:60px;right:60px;bottom:50px;font-size:22px;color:#8A6D2E"></div></div></div>'
  };

  const SPEC_KEY = 'font-size:22px;color:#8FB4C8';
  STYLE_DEFS.spectrum = {
    name: T('频谱'), fonts: ['sora', 'spacemono', 'cjksans'],
    qr: { fg: ['#0B7189', '#1B2C78'], gdir: 'v', finder: '#0C1328', rx: 3, bg: '#E4F4F9' },
    html: '<div style="' + ROOT + "padding:90px 80px;background:linear-gradient(180deg,#0C1328 0%,#0E2446 60%,#0B3550 100%);color:#E9F3FA;font-family:'Sora'," + SANS + '">' +
      '<div style="display:flex;align-items:center;gap:20px">' + LOGO('width:64px;height:64px') + '<div data-s="kicker" style="flex:1;font-size:26px;letter-spacing:6px;color:#6FD3F0"></div><div data-s="no2" style="font-size:28px"></div></div>' +
      '<div data-s="label" data-fit="44" style="' + one + 'margin-top:110px;font-size:92px;font-weight:700"></div>' +
      "<div style=\"margin-top:40px;display:flex;align-items:baseline;font-family:'Space Mono',monospace\"><span data-s=\"freqhi\" style=\"font-size:200px;font-weight:700\"></span><span data-s=\"freqlo\" style=\"font-size:120px;color:#6FD3F0\"></span><span data-s=\"unit\" style=\"margin-left:20px;font-size:48px\"></span></div>" +
      '<div style="margin-top:40px;height:260px;position:relative;border-bottom:3px solid #6FD3F0;background:radial-gradient(ellipse 34% 100% at 50% 100%,rgba(111,211,240,.85),rgba(111,211,240,.1) 70%,transparent 71%)">' +
      "<span data-s=\"spanlo\" style=\"position:absolute;left:0;bottom:-50px;font-family:'Space Mono',monospace;font-size:26px\"></span>" +
      "<span data-s=\"modename\" style=\"position:absolute;left:0;right:0;bottom:-50px;text-align:center;font-size:26px\"></span>" +
      "<span data-s=\"spanhi\" style=\"position:absolute;right:0;bottom:-50px;font-family:'Space Mono',monospace;font-size:26px\"></span></div>" +
      '<div style="margin-top:100px;display:grid;grid-template-columns:1fr 1fr;gap:30px;font-size:30px">' +
      cell(T('调制'), 'robfull', SPEC_KEY, 18) + cell(T('卡·音频'), 'audiosp', SPEC_KEY, 18) + cell(T('日期（UTC）'), 'date', SPEC_KEY) +
      cell(T('时间（UTC）'), 'timec', SPEC_KEY) + cell(T('平均 MER'), 'merdb', SPEC_KEY) + cell(T('平均 SNR'), 'snrdb', SPEC_KEY) + '</div>' +
      listener('margin-top:60px;padding:34px;border:2px solid #2C5C80;border-radius:24px;font-size:28px', 'width:160px;color:#8FB4C8;font-size:22px', '', 'border-radius:18px;background:#E4F4F9') +
      '<div data-s="footer" data-fit="14" style="' + one + 'position:absolute;left:80px;right:80px;bottom:56px;font-size:22px;color:#8FB4C8;text-align:center"></div></div>'
  };

  STYLE_DEFS.minimal = {
    name: T('极简'), fonts: ['spacegrotesk', 'cjksans'],
    qr: { fg: '#D63A22', finder: '#111111', rx: 0, bg: '#F3F1EC' },
    html: '<div style="' + ROOT + "padding:110px 96px;background:#F3F1EC;color:#111111;font-family:'Space Grotesk'," + SANS + '">' +
      '<div style="display:flex;justify-content:space-between;font-size:28px"><span data-s="kicker"></span><span data-s="no"></span></div>' +
      '<div style="margin-top:40px;height:8px;width:160px;background:#D63A22"></div>' +
      '<div data-s="freqc" style="margin-top:140px;font-size:230px;font-weight:700;letter-spacing:-10px;line-height:1"></div>' +
      '<div data-s="unit" style="font-size:60px;color:#D63A22"></div>' +
      '<div data-s="label" data-fit="40" style="' + one + 'margin-top:70px;font-size:84px;font-weight:600"></div>' +
      '<div data-line="summary" style="' + one + 'margin-top:12px;font-size:34px;color:#6B6862"><span data-s="freqc"></span> <span data-s="unit"></span> · ' +
      '<span data-s="label"></span> · <span data-s="timec"></span></div>' +
      '<div data-s="bandm" style="margin-top:8px;font-size:34px;color:#6B6862"></div>' +
      '<div style="margin-top:90px;font-size:32px;line-height:1.8;border-top:2px solid #111;padding-top:30px">' +
      '<div data-s="dateline" data-fit="18" style="' + one + '"></div><div data-s="modebw" data-fit="18" style="' + one + '"></div><div data-s="codecline" data-fit="18" style="' + one + '"></div><div data-s="signalline" style="' + one + '"></div></div>' +
      listener('margin-top:70px;font-size:30px', 'width:170px;color:#6B6862;font-size:24px', '', 'background:#F3F1EC;border:2px solid #111') +
      '<div style="position:absolute;left:96px;right:96px;bottom:70px;display:flex;align-items:center;gap:16px">' + LOGO('width:44px;height:44px') +
      '<span data-s="footer" data-fit="14" style="' + one + 'flex:1;font-size:22px;color:#6B6862"></span></div></div>'
  };

  STYLE_DEFS.guofeng = {
    name: T('淡雅国风'), fonts: ['zcoolxiaowei', 'mashanzheng', 'cjkserif'],
    qr: { fg: ['#1F3036', '#4A6670'], finder: '#B23A2E', rx: 2.1, bg: '#FBF8F1' },
    html: '<div style="' + ROOT + "padding:100px 90px;background:linear-gradient(180deg,#FBF8F1,#F1EADB);color:#1F3036;font-family:'ZCOOL XiaoWei'," + SERIF + '">' +
      '<div style="display:flex;justify-content:space-between;align-items:flex-start">' +
      "<div data-s=\"label\" data-fit=\"48\" data-fitv style=\"writing-mode:vertical-rl;white-space:nowrap;font-family:'Ma Shan Zheng'," + SERIF + ';font-size:120px;line-height:1.1;height:700px;overflow:hidden"></div>' +
      '<div style="display:flex;flex-direction:column;align-items:flex-end;gap:26px">' +
      '<div style="width:150px;height:150px;background:#B23A2E;color:#FBF8F1;display:flex;align-items:center;justify-content:center;font-size:46px;border-radius:12px"><span data-s="mono"></span></div>' +
      '<div data-s="gfline" style="writing-mode:vertical-rl;white-space:nowrap;font-size:40px;letter-spacing:6px"></div></div></div>' +
      '<div style="margin-top:40px;display:flex;align-items:baseline;gap:20px"><span data-s="freq" style="font-size:140px"></span><span data-s="unit" style="font-size:48px"></span><span data-s="gfband" style="font-size:44px;color:#B23A2E"></span></div>' +
      '<div style="margin-top:24px;font-size:34px;line-height:1.6">' +
      '<div><span data-s="date"></span> <span data-s="time"></span> UTC</div>' +
      '<div><span data-s="gflocal"></span> <span data-s="localtime"></span> · <span data-s="gfdur"></span></div>' +
      '<div data-s="robgf" style="' + one + '"></div><div data-s="codecsp" style="' + one + '"></div><div data-s="signalline" style="' + one + '"></div></div>' +
      '<div data-opt="listenerbox" style="margin-top:36px;display:flex;align-items:center;gap:40px">' +
      '<div data-opt="listener" style="flex:1;min-width:0"><div data-s="gfbig" data-fit="30" style="' + one + "font-family:'Ma Shan Zheng'," + SERIF + ';font-size:80px"></div>' +
      '<div data-s="gfwho" data-fit="20" style="' + one + 'font-size:32px"></div><div data-s="rxdur" data-fit="18" style="' + one + 'font-size:28px;color:#4A6670"></div></div>' +
      '<div data-opt="qr"><div data-qr style="padding:16px;border:2px solid #B23A2E"></div></div></div>' +
      '<div style="position:absolute;left:90px;right:90px;bottom:60px;display:flex;align-items:center;gap:16px">' + LOGO('width:48px;height:48px') +
      '<span data-s="footer" data-fit="14" style="' + one + 'flex:1;font-size:22px;color:#4A6670"></span><span data-s="no" style="font-size:26px;color:#B23A2E"></span></div></div>'
  };

  STYLE_DEFS.cosmos = {
    name: T('太空海报'), fonts: ['russoone', 'qingke', 'cjksans'],
    qr: { fg: '#B0221A', finder: '#1C1A1A', rx: 0, bg: '#F7EDD3' },
    html: '<div style="' + ROOT + "padding:90px 80px;background:radial-gradient(circle at 78% 22%,#F0B24A 0 150px,transparent 151px),linear-gradient(180deg,#1C1A1A 0%,#3A1916 58%,#B0221A 100%);color:#F7EDD3;font-family:'Russo One','ZCOOL QingKe HuangYou'," + SANS + '">' +
      '<div style="display:flex;align-items:center;gap:18px">' + LOGO('width:60px;height:60px') + '<span data-s="kicker" style="font-size:26px;letter-spacing:8px"></span></div>' +
      '<div data-s="no" style="margin-top:12px;font-size:30px;color:#F0B24A"></div>' +
      '<div data-t="数字广播" style="margin-top:250px;font-size:44px;letter-spacing:10px;color:#F0B24A"></div>' +
      '<div data-s="freqc" style="font-size:240px;line-height:1"></div><div data-s="unit" style="font-size:64px"></div>' +
      '<div data-s="label" data-fit="40" style="' + one + 'margin-top:50px;font-size:90px"></div>' +
      '<div data-s="achieve" data-fit="20" style="' + one + 'margin-top:30px;font-size:38px;color:#F0B24A"></div>' +
      '<div style="margin-top:40px;font-size:30px;line-height:1.7"><div data-s="dateline" data-fit="18" style="' + one + '"></div><div data-s="modeaudio" data-fit="16" style="' + one + '"></div><div data-s="signalline" style="' + one + '"></div></div>' +
      listener('margin-top:50px;padding:30px;background:rgba(28,26,26,.55);font-size:28px', 'width:160px;color:#F0B24A;font-size:22px', '', 'background:#F7EDD3') +
      '<div data-s="footer" data-fit="14" style="' + one + 'position:absolute;left:80px;right:80px;bottom:54px;font-size:22px;text-align:center"></div></div>'
  };

  const RECEIPT_LINE = '<div style="border-top:3px dashed #1F1F1F;margin:20px 0"></div>';
  const receiptRow = (key, slot) => '<div style="display:flex;gap:20px"><span data-t="' + key + '" style="width:320px"></span><span data-s="' + slot + '" data-fit="18" style="' + one + 'flex:1;min-width:0;text-align:right"></span></div>';
  STYLE_DEFS.receipt = {
    name: T('小票'), fonts: ['ibmplexmono', 'cjksans'],
    qr: { fg: '#1F1F1F', finder: '#C43A30', rx: 0, bg: '#FCFCF8' },
    html: '<div style="' + ROOT + "padding:70px 120px;background:#D9D6CF;color:#1F1F1F;font-family:'IBM Plex Mono'," + SANS + '">' +
      '<div style="height:100%;box-sizing:border-box;background:#FCFCF8;padding:56px 60px;font-size:29px;line-height:1.42;position:relative">' +
      '<div style="text-align:center">' + LOGO('width:70px;height:70px') + '<div data-t="收听小票" data-title="44" style="font-size:52px;font-weight:700"></div><div data-s="kicker" style="font-size:24px;letter-spacing:6px"></div><div style="font-size:28px"><span data-t="单号"></span> <span data-s="nonum"></span></div></div>' +
      RECEIPT_LINE + '<div data-t="卡·电台" style="text-align:center;font-size:26px"></div><div data-s="label" data-fit="30" style="' + one + 'font-size:64px;font-weight:700;text-align:center"></div>' +
      '<div data-s="freqband" data-fit="20" style="' + one + 'text-align:center;font-size:38px"></div>' + RECEIPT_LINE +
      receiptRow(T('日期（UTC）'), 'date') + receiptRow(T('时间（UTC）'), 'timec') + receiptRow(T('收听时长'), 'duration') +
      receiptRow(T('调制'), 'modebw') + '<div style="display:flex;gap:20px"><span style="width:320px">QAM</span><span data-s="qamname" style="flex:1;text-align:right"></span></div>' +
      receiptRow(T('卡·音频'), 'codecsp') + receiptRow(T('平均 MER'), 'merdb') + receiptRow(T('平均 SNR'), 'snrdb') + receiptRow(T('解码成功率'), 'decode') + RECEIPT_LINE +
      '<div data-opt="listener">' + receiptRow(T('呼号'), 'call').replace('<div ', '<div data-opt="call" ') + receiptRow(T('姓名'), 'name').replace('<div ', '<div data-opt="name" ') +
      receiptRow(T('接收地点'), 'qth').replace('<div ', '<div data-opt="qth" ') + receiptRow(T('天线'), 'ant').replace('<div ', '<div data-opt="ant" ') +
      receiptRow(T('接收机'), 'rx').replace('<div ', '<div data-opt="rx" ') + RECEIPT_LINE + '</div>' +
      '<div style="display:flex;align-items:center;gap:30px"><div style="flex:1;min-width:0">' +
      '<div data-t="合计收听" style="font-size:36px;font-weight:700"></div><div data-s="durtotal" style="font-size:44px;font-weight:700"></div>' +
      '<div data-t="谢谢收听" style="margin-top:18px;font-size:32px"></div></div>' +
      '<div data-opt="qr"><div data-qr></div></div></div>' +
      '<div data-s="footer" data-fit="12" style="' + one + 'position:absolute;left:60px;right:60px;bottom:40px;text-align:center;font-size:20px"></div></div></div>'
  };

  STYLE_DEFS.cyber = {
    name: T('赛博朋克'), fonts: ['rajdhani', 'orbitron', 'cjksans'],
    qr: { fg: ['#C2189F', '#4B1FB0'], finder: '#2A0A5E', rx: 0, bg: '#E8FDFF' },
    html: '<div style="' + ROOT + "padding:90px 80px;background:linear-gradient(135deg,#12051F 0%,#2A0A5E 60%,#12051F 100%);color:#E8FDFF;font-family:'Rajdhani'," + SANS + ';font-weight:600">' +
      '<div style="display:flex;align-items:center;gap:20px">' + LOGO('width:64px;height:64px') + "<span data-s=\"kicker\" style=\"flex:1;font-family:'Orbitron',sans-serif;font-size:28px;letter-spacing:6px;color:#19F2FF\"></span><span data-s=\"no\" style=\"font-size:32px;color:#FF2FD2\"></span></div>" +
      "<div data-s=\"bandcy\" style=\"margin-top:120px;font-family:'Orbitron',sans-serif;font-size:40px;color:#FF2FD2\"></div>" +
      "<div style=\"display:flex;align-items:baseline;gap:20px;font-family:'Orbitron',sans-serif\"><span data-s=\"freqc\" style=\"font-size:190px;font-weight:900;color:#19F2FF;text-shadow:0 0 30px #19F2FF\"></span><span data-s=\"unit\" style=\"font-size:50px\"></span></div>" +
      '<div data-s="label" data-fit="40" style="' + one + 'margin-top:40px;font-size:100px;font-weight:700"></div>' +
      '<div data-s="cyberline" data-fit="18" style="' + one + 'margin-top:30px;font-size:34px;color:#19F2FF"></div>' +
      '<div style="margin-top:50px;display:flex;align-items:center;gap:50px">' +
      '<svg width="220" height="220" viewBox="0 0 220 220" aria-hidden="true"><circle cx="110" cy="110" r="86" fill="none" stroke="#3B1A70" stroke-width="18"/><circle data-ring="decode" cx="110" cy="110" r="86" fill="none" stroke="#FF2FD2" stroke-width="18" transform="rotate(-90 110 110)"/></svg>' +
      '<div style="font-size:34px;line-height:1.6"><div data-t="解码成功率" style="font-size:26px;color:#B69CFF"></div><div data-s="decode" style="font-size:56px"></div>' +
      '<div><span data-s="merdbc"></span> / <span data-s="snrdbc"></span></div><div data-s="timeutc"></div><div data-s="date"></div></div></div>' +
      listener('margin-top:60px;padding:30px;border:2px solid #19F2FF;font-size:30px', 'width:170px;color:#B69CFF;font-size:24px', '', 'background:#E8FDFF') +
      "<div data-s=\"footer\" data-fit=\"14\" style=\"" + one + "position:absolute;left:80px;right:80px;bottom:54px;font-size:22px;color:#B69CFF;text-align:center\"></div></div>"
  };

  STYLE_DEFS.pixel = {
    name: T('像素游戏'), fonts: ['pressstart', 'cjksans'],
    qr: { split: { kind: 'band', colors: ['#23267A', '#4B2380', '#7A1F7A'] }, finder: '#14163A', rx: 0, bg: '#FFF6D8' },
    html: '<div style="' + ROOT + "padding:80px 70px;background:#14163A;color:#FFF6D8;font-family:'Press Start 2P'," + SANS + ';line-height:1.5">' +
      '<div style="border:8px solid #FFF6D8;padding:40px;box-shadow:12px 12px 0 #7A1F7A">' +
      '<div style="display:flex;justify-content:space-between;font-size:24px"><span data-s="kicker"></span><span data-s="no2"></span></div>' +
      '<div data-s="labelx" data-fit="20" style="' + one + 'margin-top:60px;font-size:56px;color:#FFD84A"></div></div>' +
      '<div style="margin-top:70px;display:flex;align-items:baseline;gap:20px"><span data-s="freqc" style="font-size:110px"></span><span data-s="unit" style="font-size:36px"></span></div>' +
      '<div data-s="bandm" style="margin-top:20px;font-size:30px;color:#7EF0A0"></div>' +
      '<div style="margin-top:60px;font-size:24px;display:flex;flex-direction:column;gap:26px">' +
      '<div style="display:flex;align-items:center;gap:20px"><span style="width:110px">MER</span><div style="flex:1;height:36px;border:4px solid #FFF6D8"><div data-bar="mer" style="height:100%;background:#7EF0A0"></div></div><span data-s="mer" style="width:130px;text-align:right"></span></div>' +
      '<div style="display:flex;align-items:center;gap:20px"><span style="width:110px">SNR</span><div style="flex:1;height:36px;border:4px solid #FFF6D8"><div data-bar="snr" style="height:100%;background:#FFD84A"></div></div><span data-s="snr" style="width:130px;text-align:right"></span></div>' +
      '<div style="display:flex;align-items:center;gap:20px"><span style="width:110px">DEC</span><div style="flex:1;height:36px;border:4px solid #FFF6D8"><div data-bar="decode" style="height:100%;background:#FF6FB0"></div></div><span data-s="decode" style="width:130px;text-align:right"></span></div></div>' +
      '<div style="margin-top:50px;font-size:22px;line-height:2"><div data-s="date"></div><div data-s="timeutc"></div><div data-s="modeab"></div><div data-s="stereokb" data-fit="12" style="' + one + '"></div></div>' +
      listener('margin-top:40px;font-size:22px', 'width:150px;color:#7EF0A0;font-size:18px', '', 'background:#FFF6D8') +
      '<div data-s="footer" data-fit="10" style="' + one + 'position:absolute;left:70px;right:70px;bottom:50px;font-size:16px;text-align:center"></div></div>'
  };

  STYLE_DEFS.dopamine = {
    name: T('多巴胺'), fonts: ['spacegrotesk', 'archivoblack', 'cjksans'],
    qr: { split: { kind: 'quad', colors: ['#2449B8', '#0B6B40', '#B81A5C', '#A83C08'] }, finder: '#111111', rx: 3, bg: '#FFFFFF' },
    html: '<div style="' + ROOT + "padding:70px;background:#FFE14D;color:#111111;font-family:'Space Grotesk'," + SANS + '">' +
      "<div style=\"background:#FF5FA2;border-radius:60px;padding:50px;font-family:'Archivo Black',sans-serif\"><div style=\"display:flex;justify-content:space-between;font-size:28px\"><span data-s=\"kicker\"></span><span data-s=\"no\"></span></div>" +
      '<div data-s="label" data-fit="36" style="' + one + 'margin-top:40px;font-size:100px"></div></div>' +
      '<div style="display:flex;gap:30px;margin-top:30px">' +
      "<div style=\"flex:1;background:#3D7BFF;color:#FFFFFF;border-radius:60px;padding:44px\"><div data-t='卡·频率' style=\"font-size:26px\"></div><div data-s=\"freqc\" style=\"font-family:'Archivo Black',sans-serif;font-size:120px;line-height:1.1\"></div><div data-s=\"unit\" style=\"font-size:36px\"></div></div>" +
      '<div style="width:330px;background:#2FD37A;border-radius:60px;padding:44px;display:flex;flex-direction:column;justify-content:center"><div data-t="卡·信号" style="font-size:26px"></div><div style="font-size:36px;font-weight:700">MER <span data-s="merdb"></span></div><div style="font-size:36px;font-weight:700">SNR <span data-s="snrdb"></span></div></div></div>' +
      '<div style="margin-top:30px;background:#FF8A3D;border-radius:60px;padding:44px;font-size:32px;line-height:1.6">' +
      '<div data-s="dateline" data-fit="18" style="' + one + '"></div><div data-s="modebwonly" style="' + one + '"></div><div data-s="codecline" data-fit="18" style="' + one + '"></div><div data-s="bandm"></div></div>' +
      listener('margin-top:30px;background:#FFFFFF;border-radius:60px;padding:44px;font-size:30px', 'width:160px;font-size:24px;color:#555', '', 'background:#FFFFFF') +
      '<div style="position:absolute;left:70px;right:70px;bottom:54px;display:flex;align-items:center;gap:16px">' + LOGO('width:50px;height:50px') + '<span data-s="footer" data-fit="14" style="' + one + 'flex:1;font-size:22px"></span></div></div>'
  };

  window.QSL_STYLES = STYLE_DEFS;
  window.qslCards = { slotData, joinDot, monogram, bandName, freqParts, cnNum, termDay, solarTerm, ganzhiYear, cardLang, SW_BANDS };
})();
