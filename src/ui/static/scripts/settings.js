// The settings screen: default listener addresses, the theme, and what this
// program is and how it runs.
import * as api from "./api.js";
import { registerToolbar } from "./screen-bus.js";
import { applyTheme, currentTheme, onThemeChange } from "./theme.js";
import { $, formatNumber, toast, toastError, isDesktop, loadShell, openExternal } from "./util.js";

export const VERSION = "1.1.1";
// The same address as the desktop window's Help, Documentation (kDocumentationURL).
export const DOCS_URL = "https://quillmarsh.dev/docs/";

export function setConfig(config) {
  if (!config) return;
  $("set-udp").value = config.default_udp ?? "";
  $("set-tcp").value = config.default_tcp ?? "";
  $("set-cap").value = typeof config.max_capture_events === "number" ? formatNumber(config.max_capture_events) : "—";
}

function showTheme(choice) {
  for (const radio of document.querySelectorAll('input[name="theme"]')) radio.checked = radio.value === choice;
}

function msg(text, error = false) {
  const m = $("set-msg");
  m.textContent = text;
  m.className = error ? "card-msg msg-err" : "card-msg";
}

async function save() {
  try {
    const answer = await api.saveConfig({
      default_udp: $("set-udp").value.trim(),
      default_tcp: $("set-tcp").value.trim(),
    });
    setConfig(answer);
    msg(answer && answer.settings_path ? `Saved to ${answer.settings_path}` : "Saved to config file.");
    toast("Settings saved.");
    return answer;
  } catch (err) {
    msg(err.message, true);
    toastError(err);
    return null;
  }
}

async function showMode() {
  const mode = $("about-mode");
  if (!isDesktop()) {
    mode.textContent = `Browser — ${location.origin}`;
    return;
  }
  mode.textContent = "Desktop";
  const shell = await loadShell();
  const name = shell && typeof shell.shellName === "string" && shell.shellName ? shell.shellName : "window shell";
  mode.textContent = `Desktop (${name})`;
}

export function init({ onSaved } = {}) {
  registerToolbar("settings", () => {});
  $("about-version").textContent = VERSION;
  const docs = $("about-docs");
  docs.href = DOCS_URL;
  docs.textContent = DOCS_URL;
  docs.addEventListener("click", (ev) => {
    if (!isDesktop()) return; // the browser opens the new tab itself
    ev.preventDefault();
    openExternal(DOCS_URL);
  });
  showMode();
  showTheme(currentTheme());
  onThemeChange(showTheme);
  for (const radio of document.querySelectorAll('input[name="theme"]')) {
    radio.addEventListener("change", () => {
      if (radio.checked) applyTheme(radio.value);
    });
  }
  $("card-general").addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const answer = await save();
    if (answer && onSaved) onSaved(answer);
  });
}
