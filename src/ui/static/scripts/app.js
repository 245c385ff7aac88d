// Start-up: theme, routing by fragment, the one-time settings migration, the
// desktop shell's navigation events, and the screens.
import * as api from "./api.js";
import * as chrome from "./chrome.js";
import * as capture from "./capture.js";
import * as lab from "./lab.js";
import * as destinations from "./destinations.js";
import * as settings from "./settings.js";
import { renderToolbar, emitScreenChange } from "./screen-bus.js";
import { applyTheme, storedTheme, THEMES, THEME_KEY } from "./theme.js";
import { $, isDesktop, loadShell, closeMenus, storageGet, storageSet } from "./util.js";

export const SCREENS = { capture: "Capture", lab: "Parser lab", destinations: "Destinations", settings: "Settings" };
const MIGRATED_KEY = "quillmarsh.settings_migrated";
const LEGACY_UDP_KEY = "quillmarsh.default_udp";
const LEGACY_TCP_KEY = "quillmarsh.default_tcp";

function show(screen) {
  closeMenus();
  for (const section of document.querySelectorAll("section.screen")) {
    section.hidden = section.dataset.screen !== screen;
  }
  for (const link of document.querySelectorAll(".rail-link")) {
    if (link.dataset.screen === screen) link.setAttribute("aria-current", "page");
    else link.removeAttribute("aria-current");
  }
  $("screen-title").textContent = SCREENS[screen];
  renderToolbar(screen, $("toolbar"));
  emitScreenChange(screen);
}

function route() {
  const screen = location.hash.slice(1);
  if (!Object.hasOwn(SCREENS, screen)) {
    // Replace, not push: Back should not return to a fragment we refused.
    history.replaceState(null, "", `${location.pathname}${location.search}#capture`);
    show("capture");
    return;
  }
  show(screen);
}

export function navigate(name) {
  const screen = name === "siem" ? "destinations" : name;
  location.hash = `#${screen}`;
}

// Settings that older versions kept in the browser move to the server once.
// The legacy values are read before anything can overwrite them.
async function startUp(legacy) {
  let config;
  try {
    config = await api.getConfig();
  } catch {
    return; // the server is away: the stored theme stays in force
  }
  let theme = config.theme || "dark";
  if (storageGet(MIGRATED_KEY) === null) {
    const change = {};
    if (THEMES.includes(legacy.theme) && legacy.theme !== config.theme) change.theme = legacy.theme;
    if (legacy.udp && legacy.udp !== config.default_udp) change.default_udp = legacy.udp;
    if (legacy.tcp && legacy.tcp !== config.default_tcp) change.default_tcp = legacy.tcp;
    if (Object.keys(change).length) {
      try {
        config = (await api.saveConfig(change)) || config;
        if (change.theme) theme = change.theme;
      } catch {
        return; // try again at the next start
      }
    }
    storageSet(MIGRATED_KEY, "1"); // refused: the next start tries again
  }
  applyTheme(theme, { save: false });
  capture.setConfig(config);
  settings.setConfig(config);
}

async function subscribeDesktop() {
  document.body.classList.add("is-desktop");
  const shell = await loadShell();
  if (shell && typeof shell.EventsOn === "function") {
    shell.EventsOn("navigate", (name) => navigate(String(name)));
  }
}

function main() {
  const legacy = { theme: storageGet(THEME_KEY), udp: storageGet(LEGACY_UDP_KEY), tcp: storageGet(LEGACY_TCP_KEY) };
  applyTheme(storedTheme(), { save: false });
  capture.init();
  lab.init();
  destinations.init();
  settings.init({ onSaved: (config) => capture.setConfig(config, { fill: false }) });
  window.addEventListener("hashchange", route);
  route();
  if (isDesktop()) subscribeDesktop();
  chrome.startPolling();
  startUp(legacy);
}

main();
