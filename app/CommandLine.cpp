#include "app/CommandLine.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "common/ExitStatus.h"
#include "common/Log.h"
#include "control/FrontEndDevices.h"
#include "control/Settings.h"

namespace mivo {

const char kUsageText[] =
    "VelmoraReceiverApp \u2014 HXR-400 免费版接收机 (WebView2)\n"
    "  --input-source <hxr410|airspy|rtlsdr|sdrplay>   (缺省：自动探测插着的前端)\n"
    "  --mode <drm30|drm+|am|fm>   --frequency <kHz>\n"
    "  --iq-file <file>      播放 IQ 录音代替前端（WAV、AU、原始 IQ；到结尾从头再放）；\n"
    "                        - 为标准输入，亦可为 FIFO（只放一遍；原始 int16 需 --iq-rate）\n"
    "  --iq-rate <Hz>        录音的采样率（原始 IQ 文件需要；缺省：文件中写明的）\n"
    "  --audio               输出到默认音频设备\n"
    "  --autostart           启动即开始接收\n"
    "  --verbose             诊断日志写到标准错误\n"
    "  --log <file>          诊断日志写到此文件（缺省：$XDG_STATE_HOME/MIVO/mivo.log）\n"
    "  --no-log              （已无作用，为旧快捷方式保留）\n"
    "  -h, --help            显示本说明\n";

namespace {

// Recordings come from sound cards and SDRs: a rate above this is a typing error.
constexpr double kMaxIqRateHz = 100e6;

// The words of the usage text in one language; the options and the layout are the same in all.
struct UsageWords {
  std::string_view code, title, detect, iqFile, iqStream, iqRate, audio, autostart, verbose, log, noLog, help;
};

constexpr UsageWords kUsageWords[] = {
    {"zh", "VelmoraReceiverApp \u2014 HXR-400 免费版接收机 (WebView2)", "(缺省：自动探测插着的前端)",
     "播放 IQ 录音代替前端（WAV、AU、原始 IQ；到结尾从头再放）；",
     "- 为标准输入，亦可为 FIFO（只放一遍；原始 int16 需 --iq-rate）",
     "录音的采样率（原始 IQ 文件需要；缺省：文件中写明的）", "输出到默认音频设备", "启动即开始接收",
     "诊断日志写到标准错误", "诊断日志写到此文件（缺省：$XDG_STATE_HOME/MIVO/mivo.log）",
     "（已无作用，为旧快捷方式保留）", "显示本说明"},
    {"en", "VelmoraReceiverApp \u2014 HXR-400 Free receiver (WebView2)", "(default: the front end plugged in, found by itself)",
     "play an IQ recording in place of a front end (WAV, AU, raw IQ; again from its start at its end);",
     "- for standard input, or a FIFO (played once; raw int16 needs --iq-rate)",
     "the recording's sample rate (raw IQ files need it; default: as the file states it)",
     "output to the default audio device", "start receiving at once", "diagnostic log to standard error",
     "diagnostic log to this file (default: $XDG_STATE_HOME/MIVO/mivo.log)", "(no effect, kept for old shortcuts)",
     "show this help"},
    {"hi", "VelmoraReceiverApp \u2014 HXR-400 निःशुल्क संस्करण रिसीवर (WebView2)", "(डिफ़ॉल्ट: लगा हुआ फ़्रंट एंड अपने आप पहचाना जाता है)",
     "फ़्रंट एंड की जगह IQ रिकॉर्डिंग चलाएँ (WAV, AU, कच्चा IQ; अंत पर फिर शुरू से);",
     "- मानक इनपुट के लिए, FIFO भी (एक बार; कच्चे int16 को --iq-rate चाहिए)",
     "रिकॉर्डिंग की सैंपल दर (कच्ची IQ फ़ाइलों के लिए ज़रूरी; डिफ़ॉल्ट: फ़ाइल में लिखी)",
     "डिफ़ॉल्ट ऑडियो डिवाइस पर आउटपुट", "शुरू होते ही रिसेप्शन आरंभ करें", "डायग्नोस्टिक लॉग मानक त्रुटि पर",
     "डायग्नोस्टिक लॉग इस फ़ाइल में (डिफ़ॉल्ट: $XDG_STATE_HOME/MIVO/mivo.log)",
     "(कोई प्रभाव नहीं, पुराने शॉर्टकट के लिए रखा गया)", "यह सहायता दिखाएँ"},
    {"ru", "VelmoraReceiverApp \u2014 приёмник HXR-400, бесплатная версия (WebView2)",
     "(по умолчанию: подключённый тюнер определяется сам)",
     "воспроизводить IQ-запись вместо тюнера (WAV, AU, сырой IQ; в конце снова с начала);",
     "- — стандартный ввод, можно и FIFO (один раз; сырому int16 нужен --iq-rate)",
     "частота дискретизации записи (нужна сырым IQ-файлам; по умолчанию: указанная в файле)",
     "вывод на аудиоустройство по умолчанию", "начать приём сразу при запуске",
     "диагностический журнал в стандартный поток ошибок",
     "диагностический журнал в этот файл (по умолчанию: $XDG_STATE_HOME/MIVO/mivo.log)",
     "(не действует, оставлен для старых ярлыков)", "показать эту справку"},
    {"de", "VelmoraReceiverApp \u2014 HXR-400-Empfänger, freie Ausgabe (WebView2)",
     "(Standard: das angesteckte Frontend, selbst erkannt)",
     "eine IQ-Aufnahme statt eines Frontends abspielen (WAV, AU, rohes IQ; am Ende wieder von vorn);",
     "- für die Standardeingabe, auch ein FIFO (einmal abgespielt; rohes int16 braucht --iq-rate)",
     "Abtastrate der Aufnahme (für rohe IQ-Dateien nötig; Standard: wie in der Datei angegeben)",
     "Ausgabe auf das Standard-Audiogerät", "den Empfang sofort beim Start beginnen",
     "Diagnoseprotokoll auf die Standardfehlerausgabe",
     "Diagnoseprotokoll in diese Datei (Standard: $XDG_STATE_HOME/MIVO/mivo.log)",
     "(ohne Wirkung, für alte Verknüpfungen beibehalten)", "diese Hilfe anzeigen"},
    {"ko", "VelmoraReceiverApp \u2014 HXR-400 무료판 수신기 (WebView2)", "(기본값: 연결된 프런트엔드를 자동으로 감지)",
     "프런트엔드 대신 IQ 녹음 재생 (WAV, AU, 원시 IQ; 끝나면 처음부터 다시);",
     "- 는 표준 입력, FIFO도 가능 (한 번만 재생; 원시 int16은 --iq-rate 필요)",
     "녹음의 샘플링 속도 (원시 IQ 파일에 필요; 기본값: 파일에 적힌 값)", "기본 오디오 장치로 출력",
     "시작하자마자 수신 시작", "진단 로그를 표준 오류로 출력",
     "진단 로그를 이 파일에 기록 (기본값: $XDG_STATE_HOME/MIVO/mivo.log)", "(효과 없음, 이전 바로 가기를 위해 유지)",
     "이 도움말 표시"},
    {"id", "VelmoraReceiverApp \u2014 penerima HXR-400 edisi gratis (WebView2)",
     "(bawaan: front-end yang tercolok, dikenali sendiri)",
     "memutar rekaman IQ sebagai ganti front-end (WAV, AU, IQ mentah; di akhir diulang dari awal);",
     "- untuk masukan standar, atau FIFO (diputar sekali; int16 mentah perlu --iq-rate)",
     "laju sampel rekaman (perlu untuk berkas IQ mentah; bawaan: yang tertulis di berkas)",
     "keluaran ke perangkat audio bawaan", "langsung mulai menerima saat dijalankan", "log diagnostik ke galat standar",
     "log diagnostik ke berkas ini (bawaan: $XDG_STATE_HOME/MIVO/mivo.log)",
     "(tidak berpengaruh, dipertahankan untuk pintasan lama)", "menampilkan bantuan ini"},
    {"pt", "VelmoraReceiverApp \u2014 recetor HXR-400, edição gratuita (WebView2)",
     "(predefinição: o front-end ligado, detetado sozinho)",
     "reproduz uma gravação IQ em vez de um front-end (WAV, AU, IQ em bruto; no fim recomeça);",
     "- para a entrada padrão, ou um FIFO (uma só vez; int16 em bruto precisa de --iq-rate)",
     "taxa de amostragem da gravação (necessária para IQ em bruto; predefinição: a do ficheiro)",
     "saída para o dispositivo de áudio predefinido", "começa a receber logo ao iniciar",
     "registo de diagnóstico para a saída de erro padrão",
     "registo de diagnóstico neste ficheiro (predefinição: $XDG_STATE_HOME/MIVO/mivo.log)",
     "(sem efeito, mantido para atalhos antigos)", "mostra esta ajuda"},
    {"fr", "VelmoraReceiverApp \u2014 récepteur HXR-400, édition gratuite (WebView2)",
     "(par défaut : le frontal branché, détecté tout seul)",
     "lit un enregistrement IQ à la place d'un frontal (WAV, AU, IQ brut ; reprend au début à la fin) ;",
     "- pour l'entrée standard, ou un FIFO (lu une fois ; l'int16 brut demande --iq-rate)",
     "fréquence d'échantillonnage de l'enregistrement (requise pour l'IQ brut ; par défaut : celle du fichier)",
     "sortie sur le périphérique audio par défaut", "commence la réception dès le démarrage",
     "journal de diagnostic sur la sortie d'erreur standard",
     "journal de diagnostic dans ce fichier (par défaut : $XDG_STATE_HOME/MIVO/mivo.log)",
     "(sans effet, conservé pour les anciens raccourcis)", "affiche cette aide"},
    {"es", "VelmoraReceiverApp \u2014 receptor HXR-400, edición gratuita (WebView2)",
     "(por defecto: el frontal conectado, detectado solo)",
     "reproduce una grabación IQ en lugar de un frontal (WAV, AU, IQ sin formato; al final vuelve a empezar);",
     "- para la entrada estándar, o un FIFO (una sola vez; int16 sin formato requiere --iq-rate)",
     "frecuencia de muestreo de la grabación (necesaria para IQ sin formato; por defecto: la del archivo)",
     "salida al dispositivo de audio predeterminado", "empieza a recibir al iniciar",
     "registro de diagnóstico a la salida de error estándar",
     "registro de diagnóstico en este archivo (por defecto: $XDG_STATE_HOME/MIVO/mivo.log)",
     "(sin efecto, se conserva para accesos directos antiguos)", "muestra esta ayuda"},
    {"bn", "VelmoraReceiverApp \u2014 HXR-400 বিনামূল্যের সংস্করণ রিসিভার (WebView2)",
     "(ডিফল্ট: লাগানো ফ্রন্ট এন্ড নিজে থেকে শনাক্ত হয়)",
     "ফ্রন্ট এন্ডের বদলে IQ রেকর্ডিং চালান (WAV, AU, কাঁচা IQ; শেষে আবার শুরু থেকে);",
     "- মানে স্ট্যান্ডার্ড ইনপুট, FIFO-ও চলে (একবার; কাঁচা int16-এর জন্য --iq-rate লাগে)",
     "রেকর্ডিংয়ের স্যাম্পল রেট (কাঁচা IQ ফাইলে লাগে; ডিফল্ট: ফাইলে লেখা মান)", "ডিফল্ট অডিও ডিভাইসে আউটপুট",
     "চালু হতেই গ্রহণ শুরু", "ডায়াগনস্টিক লগ স্ট্যান্ডার্ড এররে",
     "ডায়াগনস্টিক লগ এই ফাইলে (ডিফল্ট: $XDG_STATE_HOME/MIVO/mivo.log)", "(কোনো প্রভাব নেই, পুরনো শর্টকাটের জন্য রাখা)",
     "এই সহায়তা দেখান"},
    {"ja", "VelmoraReceiverApp \u2014 HXR-400 無料版受信機 (WebView2)", "（既定：接続されたフロントエンドを自動検出）",
     "フロントエンドの代わりに IQ 録音を再生（WAV、AU、生 IQ；最後まで行くと最初から）；",
     "- は標準入力、FIFO も可（1 回だけ再生；生の int16 には --iq-rate が必要）",
     "録音のサンプリングレート（生 IQ ファイルに必要；既定：ファイルに記載の値）", "既定のオーディオデバイスに出力",
     "起動と同時に受信を開始", "診断ログを標準エラーに出力", "診断ログをこのファイルに書く（既定：$XDG_STATE_HOME/MIVO/mivo.log）",
     "（効果なし、古いショートカットのために残しています）", "このヘルプを表示"},
    {"ur", "VelmoraReceiverApp \u2014 HXR-400 مفت ایڈیشن ریسیور (WebView2)", "(طے شدہ: لگا ہوا فرنٹ اینڈ خود پہچانا جاتا ہے)",
     "فرنٹ اینڈ کی جگہ IQ ریکارڈنگ چلائیں (WAV، AU، خام IQ؛ آخر پر پھر شروع سے)؛",
     "- معیاری ان پٹ کے لیے، FIFO بھی (ایک بار؛ خام int16 کے لیے --iq-rate درکار)",
     "ریکارڈنگ کا سیمپل ریٹ (خام IQ فائلوں کے لیے ضروری؛ طے شدہ: فائل میں درج)", "طے شدہ آڈیو آلے پر آؤٹ پٹ",
     "شروع ہوتے ہی وصولی شروع کریں", "تشخیصی لاگ معیاری خرابی پر",
     "تشخیصی لاگ اس فائل میں (طے شدہ: $XDG_STATE_HOME/MIVO/mivo.log)", "(کوئی اثر نہیں، پرانے شارٹ کٹس کے لیے رکھا گیا)",
     "یہ مدد دکھائیں"},
    {"ar", "VelmoraReceiverApp \u2014 مستقبل HXR-400، الإصدار المجاني (WebView2)", "(الافتراضي: الواجهة الأمامية الموصولة، تُكتشف تلقائيًا)",
     "تشغيل تسجيل IQ بدل الواجهة الأمامية (WAV، AU، IQ خام؛ يعيد من البداية عند النهاية)؛",
     "- للدخل القياسي، أو FIFO (مرة واحدة؛ int16 الخام يحتاج --iq-rate)",
     "معدل عينات التسجيل (لازم لملفات IQ الخام؛ الافتراضي: المذكور في الملف)", "الإخراج إلى جهاز الصوت الافتراضي",
     "بدء الاستقبال فور التشغيل", "سجل التشخيص إلى الخطأ القياسي",
     "سجل التشخيص إلى هذا الملف (الافتراضي: $XDG_STATE_HOME/MIVO/mivo.log)", "(بلا أثر، أُبقي للاختصارات القديمة)",
     "عرض هذه المساعدة"},
};

std::string ComposeUsage(const UsageWords& w) {
  std::string u;
  const auto line = [&u](std::string_view option, std::string_view words) {
    u.append(option).append(words).append("\n");
  };
  line("", w.title);
  line("  --input-source <hxr410|airspy|rtlsdr|sdrplay>   ", w.detect);
  line("  --mode <drm30|drm+|am|fm>   --frequency <kHz>", "");
  line("  --iq-file <file>      ", w.iqFile);
  line("                        ", w.iqStream);
  line("  --iq-rate <Hz>        ", w.iqRate);
  line("  --audio               ", w.audio);
  line("  --autostart           ", w.autostart);
  line("  --verbose             ", w.verbose);
  line("  --log <file>          ", w.log);
  line("  --no-log              ", w.noLog);
  line("  -h, --help            ", w.help);
  return u;
}

}  // namespace

std::string UsageText(std::string_view language) {
  for (const UsageWords& w : kUsageWords)
    if (w.code == language) return ComposeUsage(w);
  return kUsageText;
}

double ParseFrequencyKhz(const char* text) {
  const double v = std::strtod(text, nullptr);
  return std::isfinite(v) ? v : 0.0;
}

bool ParseCommandLine(int argc, const char* const* argv, ShellState& shell,
                      const std::function<std::string()>& helpLanguage, bool* helpShown) {
  LaunchOptions& o = shell.launch;
  if (helpShown != nullptr) *helpShown = false;
  const auto refuse = [](const std::string& why) {
    RefuseCommandLine("mivo", why);
    return false;
  };
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    const bool takesValue = std::strcmp(a, "--input-source") == 0 || std::strcmp(a, "--mode") == 0 ||
                            std::strcmp(a, "--frequency") == 0 || std::strcmp(a, "--iq-file") == 0 ||
                            std::strcmp(a, "--iq-rate") == 0 || std::strcmp(a, "--log") == 0;
    if (takesValue && i + 1 >= argc) return refuse(std::string("missing value after ") + a);
    if (std::strcmp(a, "--input-source") == 0) {
      o.input_source = argv[++i];
      if (o.input_source != "auto" && !SourceKindOf(o.input_source))
        return refuse("unknown front end " + o.input_source + " (this build supports hxr410/airspy/rtlsdr/sdrplay only)");
      shell.FrontendGivenOnCommandLine = true;
    } else if (std::strcmp(a, "--mode") == 0) {
      const char* text = argv[++i];
      const std::optional<ReceptionMode> mode = ListenerModeFromText(text);
      if (!mode) Warnf("mode", "unknown mode %s, drm30 taken (drm30, drm+, am or fm)", text);
      o.mode = mode.value_or(ReceptionMode::kDrm30);
      o.mode_given = true;
    } else if (std::strcmp(a, "--frequency") == 0) {
      o.frequency_khz = ParseFrequencyKhz(argv[++i]);
      o.frequency_given = true;
    } else if (std::strcmp(a, "--iq-file") == 0) {
      shell.iq_file.path = argv[++i];
    } else if (std::strcmp(a, "--iq-rate") == 0) {
      const char* v = argv[++i];
      char* end = nullptr;
      const double hz = std::strtod(v, &end);
      if (end == v || *end != '\0' || !std::isfinite(hz) || hz < 1.0 || hz > kMaxIqRateHz)
        return refuse(std::string("bad value after --iq-rate: ") + v);
      shell.iq_file.rate_hz = hz;
    } else if (std::strcmp(a, "--verbose") == 0) {
      shell.log.verbose = true;
    } else if (std::strcmp(a, "--log") == 0) {
      shell.log.path = argv[++i];
    } else if (std::strcmp(a, "--audio") == 0) {
      o.audio = true;
    } else if (std::strcmp(a, "--no-log") == 0) {
      // Accepted for old shortcuts; the log always goes to standard error.
    } else if (std::strcmp(a, "--autostart") == 0) {
      o.autostart = true;
    } else if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) {
      std::fputs(helpLanguage ? UsageText(helpLanguage()).c_str() : kUsageText, stdout);
      std::fflush(stdout);
      if (helpShown != nullptr) *helpShown = true;
      return false;
    } else {
      return refuse(std::string("unknown argument ") + a);
    }
  }
  return true;
}

void ApplyLastModeAndFrequency(LaunchOptions& options, const Settings& settings) {
  if (options.mode_given || options.frequency_given) return;
  const std::optional<ReceptionMode> mode = ListenerModeFromText(settings.GetString("mivo.last_mode", ""));
  const double khz = settings.GetDouble("mivo.last_khz", 0.0);
  if (mode && khz > 0.0) {
    options.mode = *mode;
    options.frequency_khz = khz;
  }
}

}  // namespace mivo
