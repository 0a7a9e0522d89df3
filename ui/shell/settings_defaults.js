// The settings the root works with until get_settings has answered; the stored values replace them.

export const APPEARANCE_KEY = "quillmarsh.appearance";
export const LAYOUT_KEY = "quillmarsh.layoutTheme";

function stored(key) {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function storedAppearance() {
  return stored(APPEARANCE_KEY) === "dark" ? "dark" : "light";
}

export function storedLayoutTheme() {
  return stored(LAYOUT_KEY) === "classic" ? "classic" : "office";
}

export function remember(key, value) {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // A web view without storage keeps the choice for this session only.
  }
}

const FOOTER_EN = "Reply STOP to stop receiving these emails.";
const FOOTER_MS = "Balas STOP untuk berhenti menerima e-mel ini.";
const FOOTER_ZH = "回复 STOP 以停止接收这些电子邮件。";

export function interfaceDefaultSettings() {
  return {
    language: "en",
    appearance: storedAppearance(),
    layoutTheme: storedLayoutTheme(),
    defaultSmtpLimit: 500,
    verifyBeforeImport: true,
    verifyBeforeSend: true,
    delayMinSeconds: 30,
    delayMaxSeconds: 90,
    maxRetryAttempts: 3,
    aiProvider: "openai",
    aiModel: "gpt-5.6-terra",
    aiApiKeyConfigured: false,
    backgroundMode: true,
    startAtLogin: false,
    notificationsEnabled: true,
    inboxNotificationsEnabled: true,
    unsubscribeMonitoringEnabled: false,
    unsubscribeFooterEn: FOOTER_EN,
    unsubscribeFooterMs: FOOTER_MS,
    unsubscribeFooterZhCn: FOOTER_ZH,
    unsubscribeFooters: { en: FOOTER_EN, ms: FOOTER_MS, "zh-CN": FOOTER_ZH },
    autoReplyProcessExistingOnStartup: false,
    offHoursAutoReplyEnabled: false,
    offHoursBusinessDays: [1, 2, 3, 4, 5],
    offHoursBusinessStart: "09:00",
    offHoursBusinessEnd: "17:00",
    offHoursDefaultLanguage: "en",
    offHoursReplies: {
      en: {
        subject: "We received your message",
        body: "Thank you for your message. We are currently outside our business hours and will reply when we are available.",
      },
      ms: {
        subject: "Kami telah menerima mesej anda",
        body: "Terima kasih atas mesej anda. Kami kini di luar waktu operasi dan akan membalas apabila kami kembali tersedia.",
      },
      zh: {
        subject: "我们已收到您的消息",
        body: "感谢您的消息。我们目前不在办公时间内，将在恢复办公后尽快回复。",
      },
    },
    googleAnalyticsEnabled: false,
    googleAnalyticsPropertyId: "",
    googleAnalyticsCredentialsConfigured: false,
  };
}
